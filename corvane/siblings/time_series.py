"""Time series of observations at numeric time ticks.

A series is an ordered, immutable sequence of `Observation`s (time tick,
value); a value is one number or a list of numbers (one per variable). Build
one with `builder()`::

    b = builder()
    for tick, value in enumerate([1.0, 2.0, 4.0]):
        b.add((tick, value))
    ts = b.result()
    ts.resample(0.5, linear_interpolator).materialize().last()

`resample(period, interpolator)` puts the series on a regular grid starting
at its first tick; an interpolator is a callable
`interpolator(tick, before, after)` that returns the value at `tick` from the
observations around it (`before.time_tick < tick < after.time_tick`).
"""
import bisect
import math
from collections import namedtuple
from numbers import Real


class Observation(namedtuple("Observation", ["time_tick", "value"])):
    """One observation: a time tick and its value."""

    __slots__ = ()


def _as_observation(observation):
    if isinstance(observation, Observation):
        return observation
    try:
        time_tick, value = observation
    except (TypeError, ValueError):
        raise TypeError(
            f"an observation is a (time_tick, value) pair, not {observation!r}") from None
    if not isinstance(time_tick, Real) or not math.isfinite(time_tick):
        raise TypeError(f"a time tick must be a finite number, not {time_tick!r}")
    return Observation(time_tick, value)


class ObservationCollection:
    """The observations of a series, in time order."""

    def __init__(self, observations):
        self._observations = tuple(observations)

    def __len__(self):
        return len(self._observations)

    def __iter__(self):
        return iter(self._observations)

    def __getitem__(self, index):
        return self._observations[index]

    def first(self):
        """The earliest observation; IndexError when there is none."""
        if not self._observations:
            raise IndexError("the series has no observations")
        return self._observations[0]

    def last(self):
        """The latest observation; IndexError when there is none."""
        if not self._observations:
            raise IndexError("the series has no observations")
        return self._observations[-1]

    def __repr__(self):
        return f"ObservationCollection({list(self._observations)!r})"


class TimeSeries:
    """An immutable series of observations with strictly increasing ticks."""

    def __init__(self, observations=()):
        observations = sorted((_as_observation(o) for o in observations),
                              key=lambda o: o.time_tick)
        for before, after in zip(observations, observations[1:]):
            if before.time_tick == after.time_tick:
                raise ValueError(f"two observations share the time tick {after.time_tick!r}")
        self._observations = ObservationCollection(observations)
        self._ticks = [o.time_tick for o in observations]

    def __len__(self):
        return len(self._observations)

    def __iter__(self):
        return iter(self._observations)

    def __repr__(self):
        return f"TimeSeries({list(self._observations)!r})"

    def materialize(self):
        """The observations of the series, in time order."""
        return self._observations

    def time_ticks(self):
        """The time ticks, in order."""
        return list(self._ticks)

    def values(self):
        """The values, in time order."""
        return [o.value for o in self._observations]

    def resample(self, period, interpolator):
        """The series on the grid first tick + k * period, up to the last tick.

        Ticks that hold an observation keep its value; the others get
        `interpolator(tick, before, after)`. A last tick that is off the grid
        is dropped."""
        if not isinstance(period, Real) or not period > 0 or not math.isfinite(period):
            raise ValueError(f"the resampling period must be a positive number, not {period!r}")
        if not callable(interpolator):
            raise TypeError(f"the interpolator must be callable, not {interpolator!r}")
        if not self._ticks:
            return TimeSeries()
        first, last = self._ticks[0], self._ticks[-1]
        resampled = []
        k = 0
        while True:
            # k * period rather than repeated addition keeps float grids exact.
            tick = first + k * period
            if tick > last:
                break
            i = bisect.bisect_left(self._ticks, tick)
            if self._ticks[i] == tick:
                value = self._observations[i].value
            else:
                value = interpolator(tick, self._observations[i - 1], self._observations[i])
            resampled.append(Observation(tick, value))
            k += 1
        return TimeSeries(resampled)


def _blend(before, after, weight):
    """before + weight * (after - before), for numbers or lists of numbers."""
    if isinstance(before, Real) and isinstance(after, Real):
        return before + weight * (after - before)
    before, after = list(before), list(after)
    if len(before) != len(after):
        raise ValueError(
            f"cannot interpolate between values of {len(before)} and {len(after)} variables")
    return [b + weight * (a - b) for b, a in zip(before, after)]


def linear_interpolator(tick, before, after):
    """The straight line between the two neighbouring observations."""
    weight = (tick - before.time_tick) / (after.time_tick - before.time_tick)
    return _blend(before.value, after.value, weight)


def previous_interpolator(tick, before, after):
    """The value of the observation before the tick."""
    return before.value


def nearest_interpolator(tick, before, after):
    """The value of the nearer neighbour (the earlier one on a tie)."""
    if tick - before.time_tick <= after.time_tick - tick:
        return before.value
    return after.value


class TimeSeriesBuilder:
    """Collects observations and makes a `TimeSeries` of them."""

    def __init__(self):
        self._observations = []

    def add(self, observation):
        """Adds one (time_tick, value) observation."""
        self._observations.append(_as_observation(observation))
        return self

    def result(self):
        """The series of the observations added so far, in time order."""
        return TimeSeries(self._observations)


def builder():
    """A new, empty `TimeSeriesBuilder`."""
    return TimeSeriesBuilder()
