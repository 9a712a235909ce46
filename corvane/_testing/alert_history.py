"""Synthetic alert histories with planted incident causes, for the tests,
the demo and the benchmarks of the incident road.

Each datacenter sees a steady drizzle of background alerts whose values are
drawn at random (varied, but telling nothing about incidents). Every
incident is preceded, shortly before its outage, by one cause alert whose
"alert_type" and "component" belong to its cause kind alone and never
appear in the background (its "severity", "critical", marks causes only).
Each datacenter has several incidents of every cause kind, spread over the
history in shuffled order, and the descriptions of one kind share their
words, so similar incidents follow similar alert windows.

That plain history is the default. Keyword arguments of `generate` add the
traits that make real histories harder: critical alerts in the background,
symptom alerts that several cause kinds share, harmless alert storms, a
long tail of rare alert types, cause types that also fire without an
incident, precursors that warn before the cause, causes that come late or
not at all, several alerts in one step, incidents that no alert announces
and descriptions that tell nothing of the cause.

Times in the spreadsheet are naive UTC date-times; alert timestamps are
ISO-8601 text in UTC.
"""
import datetime as _datetime
import json
import pickle
import random
from dataclasses import dataclass
from pathlib import Path

import openpyxl

from corvane.deps.kelda.ml.causal_modeling.examples.public_cloud_IA_pipeline.feature_extraction \
    import write_atomically

FIELDS = ("alert_type", "severity", "component")
TIMEFIELD = "timestamp"
TIME_RESOLUTION = 300        # seconds per step the history is meant to be binned at
SEQ_LENGTH = 6               # steps per autoencoder sample
WINDOW_HOURS = 2.0           # the alert window before an incident's opening

INCIDENT_HEADERS = ("Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
                    "Incident Status", "Incident Short Description", "Incident Number")

HISTORY_START = _datetime.datetime(2026, 3, 2)
DATACENTER_CODES = ("fra01", "ams02", "sjc03", "sin04", "dub05", "iad06")

BACKGROUND_TYPES = ("cpu_load_high", "disk_usage_high", "memory_pressure", "ntp_drift",
                    "login_failures", "certificate_expiry", "backup_delayed", "latency_high",
                    "process_restarted", "queue_backlog")
BACKGROUND_SEVERITIES = ("info", "warning", "minor", "major")
COMPONENTS = ("compute", "storage", "network", "facility")
HOST_ROLES = ("web", "db", "app", "stor", "cache", "lb")

# Symptoms follow an outage whatever its cause, so each is shared by several
# cause kinds (the keys are CauseKind names).
SYMPTOM_COMPONENTS = {"host_down": "compute", "service_unreachable": "network",
                      "health_check_failed": "compute", "error_rate_high": "compute",
                      "replication_lag": "storage", "packet_loss": "network",
                      "temperature_high": "facility"}
SYMPTOMS = {"power": ("host_down", "service_unreachable", "health_check_failed"),
            "storage": ("replication_lag", "error_rate_high", "health_check_failed"),
            "network": ("service_unreachable", "packet_loss", "error_rate_high"),
            "cooling": ("temperature_high", "host_down", "health_check_failed"),
            "dns": ("service_unreachable", "error_rate_high", "health_check_failed"),
            "hypervisor": ("host_down", "health_check_failed", "error_rate_high"),
            "database": ("replication_lag", "error_rate_high", "service_unreachable"),
            "load balancer": ("service_unreachable", "error_rate_high", "packet_loss")}
SYMPTOM_SEVERITIES = ("major", "critical")
STORM_SIZE = (8, 25)                  # alerts per storm, bounds included
STORM_MINUTES = 10                    # a storm's alerts lie within this span
STORM_SEVERITIES = ("warning", "minor")
# A precursor warns of its kind's failure before the cause fires: its type is
# its kind's own, its component a common one.
PRECURSORS = {"power": ("psu_output_fluctuating", "facility"), "storage": ("raid_rebuild_slow", "storage"),
              "network": ("interface_crc_errors", "network"), "cooling": ("chiller_flow_reduced", "facility"),
              "dns": ("dns_query_latency_rising", "network"), "hypervisor": ("hypervisor_cpu_steal", "compute"),
              "database": ("db_connection_pool_saturated", "storage"), "load balancer": ("lb_backend_flapping", "network")}
PRECURSOR_SEVERITIES = ("warning", "minor")
PRECURSOR_MINUTES = (51, 100)         # before the outage, bounds excluded / included: clear of its cause
# A long tail of rare checks: the i-th type of RARE_TYPES fires with a weight
# of 1 / (i + 1), so a few recur and most are seen a handful of times.
RARE_TYPES = tuple(f"{check}_{number:03d}" for number in range(1, 51) for check in
                   ("firmware_notice", "snmp_trap", "log_pattern_match", "fan_speed_deviation"))
# Descriptions that say nothing of the cause, shared by every kind.
GENERIC_DESCRIPTIONS = ("Service degradation reported for {host}",
                        "Customers report errors from {host} under investigation",
                        "Monitoring alarm raised on {host} impact unknown")


@dataclass(frozen=True)
class CauseKind:
    name: str
    alert_type: str          # the cause alert's values, seen nowhere else
    component: str
    tribe: str
    descriptions: tuple      # templates sharing the kind's words; {host} is a host name
    alternative_type: str    # another alert type the same cause may fire as


CAUSE_KINDS = (
    CauseKind("power", "psu_voltage_critical", "power_distribution", "Datacenter Operations", (
        "Power supply failure on {host} rack power lost",
        "Rack power lost on {host} after power supply failure",
        "Power supply unit failed on {host} rack without power"), "ups_battery_failure"),
    CauseKind("storage", "raid_controller_fault", "raid_array", "Storage", (
        "Storage array degraded on {host} raid controller fault",
        "Raid controller fault on {host} storage volumes degraded",
        "Degraded storage array behind {host} after raid controller fault"), "disk_enclosure_offline"),
    CauseKind("network", "core_switch_port_flap", "core_switch", "Network", (
        "Core switch port flapping {host} unreachable",
        "Hosts unreachable including {host} core switch link flapping",
        "Core switch link flap makes {host} unreachable"), "uplink_bgp_session_down"),
    CauseKind("cooling", "chiller_pressure_alarm", "cooling_plant", "Datacenter Operations", (
        "Cooling failure chiller alarm {host} overheating",
        "Chiller pressure alarm hall overheating near {host}",
        "Overheating {host} after chiller cooling failure"), "crac_unit_failure"),
    CauseKind("dns", "dns_resolver_timeout", "dns_service", "Network", (
        "Name resolution failing for {host} dns resolver timeout",
        "Dns resolver timeouts leave {host} unable to resolve names",
        "Resolver timeout breaks name resolution on {host}"), "dns_zone_transfer_failed"),
    CauseKind("hypervisor", "hypervisor_kernel_panic", "hypervisor", "Compute", (
        "Hypervisor kernel panic took down guests on {host}",
        "Guests on {host} lost after hypervisor panic",
        "Kernel panic of the hypervisor under {host} guests down"), "hypervisor_memory_ecc_error"),
    CauseKind("database", "db_primary_failover", "database_cluster", "Storage", (
        "Database primary failover left {host} writes failing",
        "Writes failing on {host} during database primary failover",
        "Database failover of the primary behind {host} writes lost"), "db_deadlock_storm"),
    CauseKind("load balancer", "lb_pool_exhausted", "load_balancer", "Network", (
        "Load balancer pool exhausted requests to {host} dropped",
        "Requests dropped before {host} load balancer pool exhausted",
        "Exhausted load balancer pool in front of {host} drops requests"), "lb_certificate_invalid"),
)


@dataclass(frozen=True)
class PlantedIncident:
    incident_id: str
    datacenter: str
    outage_start: _datetime.datetime     # naive UTC
    opened: _datetime.datetime           # naive UTC; the incident time of a task
    cause_alert_id: str                  # None when the cause never fired
    cause_kind: str


@dataclass(frozen=True)
class History:
    alertfn: Path
    incidentfn: Path
    taskfn: Path
    ground_truth_fn: Path
    datacenters: tuple
    incidents: tuple                     # PlantedIncident, in time order
    fields: tuple = FIELDS
    timefield: str = TIMEFIELD
    time_resolution: int = TIME_RESOLUTION
    seq_length: int = SEQ_LENGTH
    window_hours: float = WINDOW_HOURS


def _positive_int(value, name, *, maximum=None):
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, found {value!r}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{name} can be at most {maximum}, found {value}")
    return value


def _whole(value, name):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{name} must be a whole number >= 0, found {value!r}")
    return value


def _number_in(value, name, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not low <= value <= high:
        raise ValueError(f"{name} must be a number in [{low:g}, {high:g}], found {value!r}")
    return value


def _poisson_moments(rng, per_hour, start, end):
    """Moments of a Poisson process of `per_hour` events an hour in [start, end)."""
    moments, moment = [], start
    while per_hour > 0:
        moment += _datetime.timedelta(seconds=round(rng.expovariate(per_hour) * 3600))
        if moment >= end:
            return moments
        moments.append(moment)
    return moments


def _alert(alert_id, moment, datacenter, host, alert_type, severity, component):
    return {"id": alert_id, TIMEFIELD: moment.isoformat(timespec="seconds") + "Z",
            "datacenter": datacenter, "host": host, "alert_type": alert_type,
            "severity": severity, "component": component}


def generate(outdir, *, seed=0, datacenters=2, cause_kinds=3, incidents_per_kind=3,
             background_per_hour=0.5, background_per_window=1, hours_between_incidents=12,
             critical_background=0.0, symptoms_per_incident=0, storms_per_day=0.0,
             stray_causes_per_day=0.0, late_causes=0.0, missing_causes=0.0, step_companions=0,
             background_types=len(BACKGROUND_TYPES), stray_cause_symptoms=0.0, alternative_causes=0.0,
             rare_types_per_day=0.0, precursors=0.0, noise_incidents_per_week=0.0, generic_descriptions=0.0):
    """Writes alerts.json, incidents.xlsx, tasks.txt and ground_truth.pkl into
    `outdir` (created when missing) and returns the History.

    `incidents_per_kind` is per datacenter; `background_per_window` background
    alerts are added inside each incident's alert window; incidents lie
    `hours_between_incidents` apart (give or take a few hours) over all
    datacenters, so that the incidents near one alert window are its own.
    The same arguments always give the same history.

    The traits of harder histories, all absent by default:

    - `critical_background`: the share of background alerts (storms and
      step companions included) whose severity is "critical".
    - `symptoms_per_incident`: symptom alerts of each incident, from ten
      minutes before its outage until it is opened, of types that several
      cause kinds share (SYMPTOMS); a pair (low, high) draws each
      incident's number from low to high, both included.
    - `storms_per_day`: harmless storms per datacenter: STORM_SIZE alerts of
      one background type and component within STORM_MINUTES minutes.
    - `stray_causes_per_day`: alerts per datacenter with a cause kind's
      values that no incident follows.
    - `stray_cause_symptoms`: the share of those stray cause-type alerts
      that symptoms of their kind follow within the hour, as many as an
      incident's (ids Y…): false alarms that look like incidents.
    - `late_causes`, `missing_causes`: the shares of incidents whose cause
      fires after the outage started (before the incident is opened), or not
      at all (its `cause_alert_id` is None and the ground truth leaves it out).
    - `alternative_causes`: the share of incidents whose cause fires as its
      kind's alternative type (`CauseKind.alternative_type`, also seen
      nowhere else), a cause type rarer than the kind's own.
    - `step_companions`: each cause, symptom and drizzle alert shares its
      time step with 0 to this many more background alerts. While it is 0,
      no background alert comes within two steps of a cause: a cause has
      its own steps.
    - `background_types`: how many alert types the background draws from:
      BACKGROUND_TYPES and, beyond their number, further made-up types.
    - `rare_types_per_day`: alerts per datacenter of a long tail of rare
      types (RARE_TYPES, ids R…) firing at random: alerts seen a handful of
      times in the whole history that no incident follows.
    - `precursors`: the share of incidents that a precursor alert of their
      kind (PRECURSORS, ids W…) announces, 51 to 100 minutes before the
      outage: a warning that comes with the incident but is not its cause.
    - `noise_incidents_per_week`: incidents per datacenter that no alert
      announces, with a random kind's description, in the spreadsheet only
      (neither tasks nor ground truth: ids INC2…).
    - `generic_descriptions`: the share of incidents (noise incidents
      included) whose description is one of GENERIC_DESCRIPTIONS, which
      tell nothing of the cause.
    """
    datacenters = _positive_int(datacenters, "datacenters", maximum=len(DATACENTER_CODES))
    cause_kinds = _positive_int(cause_kinds, "cause_kinds", maximum=len(CAUSE_KINDS))
    incidents_per_kind = _positive_int(incidents_per_kind, "incidents_per_kind")
    hours_between_incidents = _positive_int(hours_between_incidents, "hours_between_incidents")
    if hours_between_incidents < 2 * WINDOW_HOURS + 2:
        raise ValueError(f"hours_between_incidents must be at least {2 * WINDOW_HOURS + 2:g}, "
                         f"so that alert windows of different incidents do not overlap")
    if (isinstance(background_per_window, bool) or not isinstance(background_per_window, int)
            or background_per_window < 0):
        raise ValueError(f"background_per_window must be a whole number >= 0, "
                         f"found {background_per_window!r}")
    if not 0 <= background_per_hour <= 60:
        raise ValueError(f"background_per_hour must lie in [0, 60], found {background_per_hour!r}")
    critical_background = _number_in(critical_background, "critical_background", 0, 1)
    symptoms_per_incident = _symptom_count(symptoms_per_incident)
    storms_per_day = _number_in(storms_per_day, "storms_per_day", 0, 24 * 60)
    stray_causes_per_day = _number_in(stray_causes_per_day, "stray_causes_per_day", 0, 24 * 60)
    late_causes = _number_in(late_causes, "late_causes", 0, 1)
    missing_causes = _number_in(missing_causes, "missing_causes", 0, 1)
    if late_causes + missing_causes > 1:
        raise ValueError(f"late_causes + missing_causes must be at most 1, found "
                         f"{late_causes} + {missing_causes}")
    step_companions = _whole(step_companions, "step_companions")
    stray_cause_symptoms = _number_in(stray_cause_symptoms, "stray_cause_symptoms", 0, 1)
    alternative_causes = _number_in(alternative_causes, "alternative_causes", 0, 1)
    rare_types_per_day = _number_in(rare_types_per_day, "rare_types_per_day", 0, 24 * 60)
    precursors = _number_in(precursors, "precursors", 0, 1)
    noise_incidents_per_week = _number_in(noise_incidents_per_week, "noise_incidents_per_week", 0, 7 * 24)
    generic_descriptions = _number_in(generic_descriptions, "generic_descriptions", 0, 1)
    types = _background_types(_positive_int(background_types, "background_types"))
    rng = random.Random(seed)
    # The traits draw from a generator of their own, so that without them the
    # history is the plain one, alert for alert.
    traits = random.Random(f"traits:{seed}")
    codes = DATACENTER_CODES[:datacenters]
    kinds = CAUSE_KINDS[:cause_kinds]
    hosts = {code: [f"{role}{rng.randrange(1, 100):02d}.r{rng.randrange(1, 40):02d}.{code}"
                    for role in HOST_ROLES] for code in codes}

    # Incidents: one per slot, in shuffled order, each well inside its slot.
    plan = [(code, kind) for code in codes for kind in kinds for _ in range(incidents_per_kind)]
    rng.shuffle(plan)
    slot = _datetime.timedelta(hours=hours_between_incidents)
    span = slot * len(plan)
    alerts, incidents, rows = [], [], []
    cause_moments = []     # the cause alert's time of each incident (None: it never fired)
    symptoms, warnings = [], []
    for number, (code, kind) in enumerate(plan):
        slot_start = HISTORY_START + slot * number
        outage = slot_start + _datetime.timedelta(
            seconds=rng.randrange(int(WINDOW_HOURS * 3600) + 3600,
                                  int(slot.total_seconds()) - 3600))
        cause_time = outage - _datetime.timedelta(minutes=rng.randrange(10, 41))
        opened = outage + _datetime.timedelta(minutes=rng.randrange(5, 21))
        host = rng.choice(hosts[code])
        incident_id = f"INC{1000001 + number:07d}"
        cause_id = f"C{number + 1:05d}"
        fate = traits.random()
        if fate < missing_causes:
            cause_id = cause_time = None
        elif fate < missing_causes + late_causes:
            cause_time = outage + _datetime.timedelta(
                seconds=traits.randrange(int((opened - outage).total_seconds())))
        if cause_id is not None:
            alternative = alternative_causes and traits.random() < alternative_causes
            alerts.append(_alert(cause_id, cause_time, code, host, kind.alternative_type if alternative
                                 else kind.alert_type, "critical", kind.component))
        for _ in range(_draw_count(traits, symptoms_per_incident)):
            moment = opened - _datetime.timedelta(
                seconds=traits.randrange(1, int((opened - outage).total_seconds()) + 600))
            symptoms.append(_symptom(traits, f"S{len(symptoms) + 1:06d}", moment, code, hosts, kind))
        if precursors and traits.random() < precursors:
            precursor_type, precursor_component = PRECURSORS[kind.name]
            moment = outage - _datetime.timedelta(seconds=traits.randrange(PRECURSOR_MINUTES[0] * 60 + 1,
                                                                           PRECURSOR_MINUTES[1] * 60 + 1))
            warnings.append(_alert(f"W{len(warnings) + 1:05d}", moment, code, traits.choice(hosts[code]),
                                   precursor_type, traits.choice(PRECURSOR_SEVERITIES), precursor_component))
        cause_moments.append(cause_time)
        incidents.append(PlantedIncident(incident_id, code, outage, opened, cause_id, kind.name))
        rows.append((outage, opened, host, kind.tribe, "Closed",
                     _description(rng, traits, kind, host, generic_descriptions), incident_id))

    # Background: a Poisson drizzle per datacenter, plus a few alerts inside
    # every incident window so that each cause is weighed against others.
    # Unless steps are shared on purpose, none comes near a cause (its step or
    # the steps beside it), so the plain history's causes stand alone.
    moments = {code: _poisson_moments(rng, background_per_hour, HISTORY_START, HISTORY_START + span)
               for code in codes}
    step = _datetime.timedelta(seconds=TIME_RESOLUTION)
    clear = step_companions == 0
    causes_of = {code: [cause for cause, incident in zip(cause_moments, incidents)
                        if incident.datacenter == code and cause is not None] for code in codes}

    def keeps_clear(code, moment):
        return not clear or all(abs(moment - cause) > 2 * step for cause in causes_of[code])

    window_seconds = int(WINDOW_HOURS * 3600)
    for incident, cause_time in zip(incidents, cause_moments):
        for _ in range(background_per_window):
            while True:
                moment = incident.opened - _datetime.timedelta(
                    seconds=rng.randrange(1, window_seconds + 1))
                if not clear or cause_time is None or abs(moment - cause_time) > 2 * step:
                    break
            moments[incident.datacenter].append(moment)
    background = sorted(
        (moment, code, rng.choice(hosts[code]), rng.choice(types),
         rng.choice(BACKGROUND_SEVERITIES), rng.choice(COMPONENTS))
        for code in codes for moment in moments[code] if keeps_clear(code, moment))
    background = [_alert(f"B{number + 1:06d}", *values) for number, values in enumerate(background)]
    noise, strays = _traits_alerts(traits, codes, hosts, kinds, types, span, alerts + symptoms + background,
                                   keeps_clear, storms_per_day, stray_causes_per_day, step_companions,
                                   stray_cause_symptoms, symptoms_per_incident)
    noise += _rare_alerts(traits, codes, hosts, span, rare_types_per_day, keeps_clear)
    rows += _noise_incident_rows(traits, codes, hosts, kinds, span, noise_incidents_per_week,
                                 generic_descriptions)
    rows.sort(key=lambda row: row[0])
    for alert in background + noise:
        if traits.random() < critical_background:
            alert["severity"] = "critical"
    alerts += symptoms + warnings + background + noise + strays
    alerts.sort(key=lambda a: (a[TIMEFIELD], a["id"]))

    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    history = History(alertfn=outdir / "alerts.json", incidentfn=outdir / "incidents.xlsx",
                      taskfn=outdir / "tasks.txt", ground_truth_fn=outdir / "ground_truth.pkl",
                      datacenters=codes, incidents=tuple(incidents))
    write_atomically(history.alertfn, lambda path: Path(path).write_text(json.dumps(alerts, indent=1)))
    write_atomically(history.incidentfn, lambda path: _write_incident_sheet(path, rows))
    write_atomically(history.taskfn, lambda path: Path(path).write_text(
        "".join(f"{i.incident_id} {i.datacenter}\n" for i in incidents)))
    # Ground-truth records: (incident id, datacenter, cause alert id), plain
    # data only, for the incidents whose cause fired.
    write_atomically(history.ground_truth_fn, lambda path: Path(path).write_bytes(pickle.dumps(
        [(i.incident_id, i.datacenter, i.cause_alert_id) for i in incidents if i.cause_alert_id is not None],
        protocol=4)))
    return history


def _symptom_count(value):
    """`symptoms_per_incident` checked: a whole number or a pair (low, high)."""
    if isinstance(value, tuple) and len(value) == 2:
        low, high = (_whole(v, "symptoms_per_incident") for v in value)
        if low > high:
            raise ValueError(f"symptoms_per_incident (low, high) needs low <= high, found {value!r}")
        return value
    return _whole(value, "symptoms_per_incident")


def _draw_count(rng, count):
    """A number of alerts: `count` itself, or drawn from a pair (low, high)."""
    return rng.randint(*count) if isinstance(count, tuple) else count


def _symptom(rng, alert_id, moment, code, hosts, kind):
    """A symptom alert of an outage of cause kind `kind`."""
    symptom = rng.choice(SYMPTOMS[kind.name])
    return _alert(alert_id, moment, code, rng.choice(hosts[code]), symptom, rng.choice(SYMPTOM_SEVERITIES),
                  SYMPTOM_COMPONENTS[symptom])


def _background_types(count):
    """The first `count` background alert types: BACKGROUND_TYPES, then made-up ones."""
    made_up = (f"{check}_{number:02d}" for number in range(1, count) for check in
               ("sensor_out_of_range", "probe_failed", "threshold_crossed", "agent_unresponsive"))
    return (BACKGROUND_TYPES + tuple(made_up))[:count]


def _traits_alerts(rng, codes, hosts, kinds, types, span, company, keeps_clear,
                   storms_per_day, stray_causes_per_day, step_companions, stray_cause_symptoms, symptom_count):
    """The background noise of the traits, storms (ids T…) and step
    companions (P…) of the alerts `company`, and the stray cause-type alerts
    (X…) with the symptoms that follow some of them (Y…)."""
    noise, strays, echoes = [], [], []

    def add(to, prefix, moment, code, *values):
        if keeps_clear(code, moment):
            to.append(_alert(f"{prefix}{len(to) + 1:06d}", moment, code, *values))

    end = HISTORY_START + span
    for code in codes:
        for start in _poisson_moments(rng, storms_per_day / 24, HISTORY_START, end):
            alert_type, component = rng.choice(types), rng.choice(COMPONENTS)
            severity, storm_hosts = rng.choice(STORM_SEVERITIES), rng.sample(hosts[code], rng.randint(1, 3))
            for _ in range(rng.randint(*STORM_SIZE)):
                add(noise, "T", start + _datetime.timedelta(seconds=rng.randrange(STORM_MINUTES * 60)), code,
                    rng.choice(storm_hosts), alert_type, severity, component)
        for moment in _poisson_moments(rng, stray_causes_per_day / 24, HISTORY_START, end):
            kind = rng.choice(kinds)
            add(strays, "X", moment, code, rng.choice(hosts[code]), kind.alert_type, "critical", kind.component)
            if stray_cause_symptoms and rng.random() < stray_cause_symptoms:
                for _ in range(_draw_count(rng, symptom_count)):
                    after = moment + _datetime.timedelta(seconds=rng.randrange(1, 3600))
                    if keeps_clear(code, after):
                        echoes.append(_symptom(rng, f"Y{len(echoes) + 1:06d}", after, code, hosts, kind))
    epoch = _datetime.datetime(1970, 1, 1)
    for alert in sorted(company, key=lambda a: a["id"]) if step_companions else ():
        # the step grid is aligned to whole multiples of the resolution since the epoch
        since = _datetime.datetime.fromisoformat(alert[TIMEFIELD].rstrip("Z")) - epoch
        step_start = epoch + _datetime.timedelta(
            seconds=since.total_seconds() // TIME_RESOLUTION * TIME_RESOLUTION)
        code = alert["datacenter"]
        for _ in range(rng.randint(0, step_companions)):
            add(noise, "P", step_start + _datetime.timedelta(seconds=rng.randrange(TIME_RESOLUTION)), code,
                rng.choice(hosts[code]), rng.choice(types), rng.choice(BACKGROUND_SEVERITIES),
                rng.choice(COMPONENTS))
    return noise, strays + echoes


def _description(rng, traits, kind, host, generic_share):
    """An incident's description: one of its kind's, or by the share
    `generic_share` a generic one (drawn apart, so that without it the plain
    history's draws stay as they were)."""
    description = rng.choice(kind.descriptions)
    if generic_share and traits.random() < generic_share:
        description = traits.choice(GENERIC_DESCRIPTIONS)
    return description.format(host=host)


def _rare_alerts(rng, codes, hosts, span, per_day, keeps_clear):
    """Alerts of the long tail of RARE_TYPES (ids R…), `per_day` per datacenter."""
    rare, weights = [], [1 / (rank + 1) for rank in range(len(RARE_TYPES))]
    for code in codes:
        for moment in _poisson_moments(rng, per_day / 24, HISTORY_START, HISTORY_START + span):
            if keeps_clear(code, moment):
                rare.append(_alert(f"R{len(rare) + 1:06d}", moment, code, rng.choice(hosts[code]),
                                   rng.choices(RARE_TYPES, weights)[0], rng.choice(BACKGROUND_SEVERITIES),
                                   rng.choice(COMPONENTS)))
    return rare


def _noise_incident_rows(rng, codes, hosts, kinds, span, per_week, generic_share):
    """Spreadsheet rows of incidents that no alert announces (ids INC2…),
    `per_week` per datacenter."""
    rows = []
    for code in codes:
        for outage in _poisson_moments(rng, per_week / (7 * 24), HISTORY_START, HISTORY_START + span):
            kind, host = rng.choice(kinds), rng.choice(hosts[code])
            opened = outage + _datetime.timedelta(minutes=rng.randrange(5, 21))
            rows.append((outage, opened, host, kind.tribe, "Closed",
                         _description(rng, rng, kind, host, generic_share), f"INC{2000001 + len(rows):07d}"))
    return rows


def _write_incident_sheet(path, rows):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "Incidents"
    sheet.append(INCIDENT_HEADERS)
    for row in rows:
        sheet.append(row)
    workbook.save(path)
