"""Recording stand-in for the search engine module, for tests of the incident
runner: put this folder first on sys.path and the runner imports it by its
bare name. It is scripted through the package configuration the runner hands
over unchanged: config["standin"] = {"log": <path of a JSON-lines file that
receives every call>, "results": [<one Search result per search_drop_each
call, in order; {"raise": text} raises ValueError(text) instead>],
"reject_constraints": [<constraints whose set-up raises ValueError>]}."""
import json

EXP_ONE_HOT_ENCODINGS = 1
EXP_STATIC_EMBEDDINGS = 2


class SearchAndRankWindowedEmbeddings:
    def __init__(self, **settings):
        script = (settings.get("embedding_mdl_config") or {}).get("standin", {})
        self._log = script.get("log")
        self._results = list(script.get("results", []))
        self._rejected = set(script.get("reject_constraints", []))
        self._record("__init__", settings)

    def _record(self, call, arguments):
        if self._log:
            with open(self._log, "a") as f:
                f.write(json.dumps({"call": call, "arguments": arguments}) + "\n")

    def _setup_query_constraints(self, constraints):
        self._record("_setup_query_constraints", [constraints])
        if constraints in self._rejected:
            raise ValueError(f"no alerts for {constraints}")

    def search_drop_each(self, t, **options):
        self._record("search_drop_each", {"t": t, **options})
        result = self._results.pop(0)
        if isinstance(result, dict) and "raise" in result:
            raise ValueError(result["raise"])
        return result
