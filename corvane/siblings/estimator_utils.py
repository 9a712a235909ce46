"""Estimator utilities: questions about the kind of an estimator."""
import sys

__all__ = ["DEEP_REGRESSOR_MODULE", "DEEP_REGRESSOR_NAMES", "check_model_type_is_dl"]

# The deep regressors live in a module of their own, which needs the
# deep-learning layer. It is not imported here: an instance of one of its
# classes can only exist once that module has been imported, so looking it up
# in sys.modules is enough and keeps this module importable without it.
DEEP_REGRESSOR_MODULE = "corvane.siblings.deep_regressors"
DEEP_REGRESSOR_NAMES = (
    "DNNRegressor",
    "DeepDNNRegressor",
    "SimpleLSTMRegressor",
    "DeepLSTMRegressor",
    "SimpleCNNRegressor",
    "DeepCNNRegressor",
    "WaveNetRegressor",
    "SeriesNetRegressor",
)


def check_model_type_is_dl(model):
    """Tells whether `model` is one of the package's deep-learning regressors.

    True when `model` is an instance (subclasses included) of one of the
    classes named in DEEP_REGRESSOR_NAMES of the deep regressor module
    (DEEP_REGRESSOR_MODULE). The module is looked up in `sys.modules` and
    never imported: when it has not been imported, no instance of its classes
    can exist and the answer is False. Any other object, None included, gives
    False.
    """
    module = sys.modules.get(DEEP_REGRESSOR_MODULE)
    if module is None:
        return False
    classes = tuple(cls for cls in (getattr(module, name, None) for name in DEEP_REGRESSOR_NAMES)
                    if isinstance(cls, type))
    return bool(classes) and isinstance(model, classes)
