"""Stand-in host: the setting gate of corvinDiT_nodes' probed path."""
enabled = True
calls = []


def gate_check():
    calls.append(())
    return enabled
