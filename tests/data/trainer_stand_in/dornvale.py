"""A recording stand-in for the autoencoder module, put first on sys.path by
the trainer tests: it records what the trainer asks of the autoencoder and
of its model object, and trains nothing."""
import contextlib
import sys

TRAINER = "corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.halverin"
CALLS = []


def _trainer_name_of(value):
    """The trainer's module-level name bound to `value` (the same object)."""
    trainer = sys.modules[TRAINER]
    for name in ("X_train", "Y_train", "X_dev", "Y_dev", "raw_input_def"):
        if getattr(trainer, name, None) is value:
            return name
    return value


class Feed:
    def __init__(self, source, segment):
        self.label = f"{_trainer_name_of(source)}[{segment}]"


def _labels(feeds):
    return [f.label for f in feeds]


class Graph:
    def __init__(self):
        self.is_default = False

    @contextlib.contextmanager
    def as_default(self):
        self.is_default = True
        try:
            yield self
        finally:
            self.is_default = False


class Model:
    def __init__(self, graph):
        self.graph = graph

    def load(self, *args, **kwargs):
        CALLS.append(("load", args, kwargs, {"graph_is_default": self.graph.is_default}))
        if str(args[0]).startswith("missing/"):
            raise FileNotFoundError(f"the stand-in has no checkpoint {args[0]}")

    def fit(self, inputs, *args, **kwargs):
        n = len(inputs) // 3
        shared = all(inputs[n + j] is inputs[2 * n + j] for j in range(n))
        validation_inputs, validation_targets = kwargs["validation_set"]
        kwargs = dict(kwargs, validation_set=(_labels(validation_inputs), validation_targets))
        CALLS.append(("fit", (_labels(inputs),) + args, kwargs, {"targets_shared": shared}))


class dornvale:
    def __init__(self, *args, **kwargs):
        args = tuple(_trainer_name_of(a) for a in args)
        CALLS.append(("init", args, kwargs, {}))

    def get_model_graph(self, *args, **kwargs):
        CALLS.append(("get_model_graph", args, kwargs, {}))
        graph = Graph()
        return Model(graph), graph

    @staticmethod
    def create_input_feed_list(input_descr, X):
        CALLS.append(("create_input_feed_list", (_trainer_name_of(input_descr), _trainer_name_of(X)), {}, {}))
        return [Feed(X, j) for j in range(len(input_descr))]
