"""The host's log, where the details of failed requests go."""
import logging

host_log = logging.getLogger("stephost")
