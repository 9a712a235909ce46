"""Helpers the catalogue tests share: how an estimator was constructed."""
import inspect


def is_estimator(value):
    return hasattr(value, "get_params") and not isinstance(value, type)


def _default_params(cls):
    try:
        return cls().get_params(deep=False)
    except TypeError:  # a wrapper whose inner estimator is required
        return {name: p.default for name, p in inspect.signature(cls).parameters.items()
                if p.default is not p.empty}


def assert_constructed(estimator, class_name, kwargs):
    """`estimator` is a `class_name` built with exactly `kwargs`: every other
    parameter holds the class default. A kwargs value that is a
    (class name, kwargs) pair describes an inner estimator."""
    assert type(estimator).__name__ == class_name
    params = estimator.get_params(deep=False)
    defaults = _default_params(type(estimator))
    assert set(kwargs) <= set(params), (class_name, set(kwargs) - set(params))
    for key, value in params.items():
        if key in kwargs:
            expected = kwargs[key]
            if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[1], dict):
                assert is_estimator(value), (class_name, key, value)
                assert_constructed(value, *expected)
            else:
                assert type(value) is type(expected) and value == expected, (class_name, key, value)
        else:
            # repr: some defaults (NaN) are not equal to themselves.
            assert repr(value) == repr(defaults[key]), (class_name, key, value)


def estimators_in(value):
    """Every estimator object reachable through lists, tuples and the
    parameters of estimators."""
    found = []

    def walk(v):
        if isinstance(v, (list, tuple)):
            for item in v:
                walk(item)
        elif is_estimator(v):
            found.append(v)
            for inner in v.get_params(deep=False).values():
                if is_estimator(inner):
                    walk(inner)

    walk(value)
    return found


def containers_in(graph):
    """The graph list, its stage lists and its entry tuples."""
    return [graph] + [stage for stage in graph] + [entry for stage in graph for entry in stage]
