"""Stand-in host: access to the model object a holder wraps."""


class ModelAccess:
    def model_of(self, holder):
        return holder.model


model_access = ModelAccess()
