"""corvane.nn under odd objects, threads, fork, Ctrl-C, interpreter exit and
re-import. Each probe runs in a fresh interpreter with a time limit, so a
crash or a hang fails its own test, not the suite."""
import textwrap

import pytest

# Both halves behind the same small face: fit(samples, epochs, batch_size),
# predict(samples, batch_size) and weights().
HALVES = {
    "model interface": """
        import numpy as np
        from corvane.nn import keras
        model = keras.Sequential([keras.layers.LSTM(16), keras.layers.Dense(1)])
        model.compile(loss="mse")
        def data(samples):
            rng = np.random.default_rng(0)
            return (rng.random((samples, 10, 4), dtype=np.float32),
                    rng.random(samples, dtype=np.float32))
        def fit(samples, epochs=1, batch_size=32):
            x, y = data(samples)
            model.fit(x, y, epochs=epochs, batch_size=batch_size, verbose=0)
        def predict(samples, batch_size=None):
            return model.predict(data(samples)[0], batch_size=batch_size)
        def weights():
            return model.get_weights()
    """,
    "graph mode": """
        import numpy as np
        import corvane.nn as nn
        from corvane.nn import layers
        graph = nn.Graph()
        with graph.as_default():
            x = nn.placeholder(nn.float32, shape=[None, 8], name="x")
            nn.add_to_collection(nn.GraphKeys.INPUTS, x)
            out = layers.fully_connected(layers.fully_connected(x, 32, activation="tanh"), 8)
            net = layers.regression(out, placeholder=None,
                                    loss=lambda p, t: nn.reduce_mean(nn.square(p - x)))
            model = layers.DNN(net, tensorboard_dir=TENSORBOARD_DIR)
        def data(samples):
            return np.random.default_rng(0).random((samples, 8), dtype=np.float32)
        def fit(samples, epochs=1, batch_size=32):
            model.fit([data(samples)], None, n_epoch=epochs, batch_size=batch_size,
                      snapshot_epoch=False, run_id="run")
        def predict(samples, batch_size=None):
            return model.predict([data(samples)])
        def weights():
            return [nn.Session(graph).run(v) for v in graph.variables]
    """,
}


def setup_of(half, tmp_path):
    """The code that defines one half's small network and its face."""
    return f"TENSORBOARD_DIR = {str(tmp_path) + '/'!r}\n" + textwrap.dedent(HALVES[half])


def run_probe(python, setup, probe, timeout=60):
    result = python(setup + textwrap.dedent(probe), timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return result


# ---------------------------------------------------------------- recursion

@pytest.mark.parametrize("probe", [
    "cycle = [out]; cycle.append(cycle); nn.Session(graph).run(cycle)",
    "deep = out\nfor _ in range(100000): deep = [deep]\nnn.Session(graph).run(deep)",
    "nn.Session(graph).run(StandsForItself())",
    "nn.add(StandsForItself(), 1.0)",
    "with graph.as_default(): nn.add_to_collection('c', [out, StandsForItself()])\n"
    "model.save(TENSORBOARD_DIR + 'ck')",
    "cycle = [1]; cycle.append(cycle)\n"
    "with graph.as_default(): nn.add_to_collection('c', cycle)\nmodel.save(TENSORBOARD_DIR + 'ck')",
    "deep = 1\nfor _ in range(100000): deep = [deep]\n"
    "with graph.as_default(): nn.add_to_collection('c', deep)\nmodel.save(TENSORBOARD_DIR + 'ck')",
], ids=["fetch cycle", "deep fetch", "_as_tensor self", "operation on _as_tensor self",
        "save _as_tensor self", "save cycle", "save deep"])
def test_self_referential_or_deep_objects_raise_recursion_error(python, tmp_path, probe):
    setup = setup_of("graph mode", tmp_path) + textwrap.dedent("""
        class StandsForItself:
            def _as_tensor(self):
                return self
    """)
    result = run_probe(python, setup, f"""
try:
    {probe.replace(chr(10), chr(10) + '    ')}
except RecursionError:
    print("refused")
print("still works", predict(3).shape)
""")
    assert "refused\nstill works (3, 8)" in result.stdout


# ------------------------------------------------------- threads at exit

@pytest.mark.parametrize("call", ["fit(4000, batch_size=8)", "predict(20000, batch_size=16)"])
@pytest.mark.parametrize("half", list(HALVES))
def test_interpreter_exits_cleanly_while_daemon_threads_compute(python, tmp_path, half, call):
    result = run_probe(python, setup_of(half, tmp_path), f"""
        import threading, time
        running = threading.Event()
        def work():
            fit(64)
            running.set()
            while True:
                {call}
        threading.Thread(target=work, daemon=True).start()
        running.wait()
        time.sleep(0.3)
        print("main thread done")
    """)
    assert "main thread done" in result.stdout
    assert "terminate" not in result.stderr


# ---------------------------------------------------------------- fork

@pytest.mark.parametrize("half", list(HALVES))
def test_forked_child_trains_and_predicts_after_the_parent_trained(python, tmp_path, half):
    # Batches large enough that the parent's operations run on its worker pool.
    result = run_probe(python, setup_of(half, tmp_path), """
        import os, signal
        fit(4096, batch_size=1024)
        pid = os.fork()
        if pid == 0:
            signal.alarm(25)  # a hung child ends itself; the time limit ends only the parent
            fit(4096, batch_size=1024)
            print("child predicts", predict(4096).shape[0], flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        fit(4096, batch_size=1024)
    """, timeout=30)
    assert "child predicts 4096" in result.stdout
    assert "child status 0" in result.stdout


# ---------------------------------------------------------------- Ctrl-C

# Uninterrupted, each call runs for a minute or more: one epoch of many
# batches, since a check between epochs only is not enough.
LONG_CALLS = {
    "fit": "fit(100000, epochs=20, batch_size=1)",
    "predict": "predict(200000, batch_size=1)",
}


@pytest.mark.parametrize("half, call", [
    ("model interface", "fit"), ("model interface", "predict"), ("graph mode", "fit"),
])
def test_ctrl_c_stops_a_long_call_promptly_and_leaves_the_model_usable(python, tmp_path, half, call):
    result = run_probe(python, setup_of(half, tmp_path), f"""
        import os, signal, threading, time
        fit(64)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            {LONG_CALLS[call]}
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - started, 1))
        assert all(np.isfinite(w).all() for w in weights())
        assert np.isfinite(predict(16)).all()
        fit(64)
        print("usable")
    """, timeout=90)
    assert "usable" in result.stdout
    seconds = float(result.stdout.split("interrupted after ")[1].split()[0])
    assert seconds < 5


# ---------------------------------------------------- imports and errors

def test_import_into_a_subinterpreter_is_refused(python):
    result = python("""
        import _testcapi
        print("status", _testcapi.run_in_subinterp("import corvane.nn"))
    """, timeout=60)
    assert "status -1" in result.stdout
    assert "can only be loaded into the main interpreter" in result.stderr


def test_reimport_after_removal_from_sys_modules_is_refused_clearly(python):
    result = python("""
        import sys
        import corvane.nn
        for name in [n for n in sys.modules if n.startswith("corvane.nn")]:
            del sys.modules[name]
        try:
            import corvane.nn
        except ImportError as e:
            print("refused:", e)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "already initialised in this process" in result.stdout


# ------------------------------------------------------ concurrent calls

def test_graph_model_calls_from_several_threads_take_turns(python, tmp_path):
    # Two fits and a stream of predictions on one model at once: each call
    # waits for the one running, so no update is seen half done.
    result = run_probe(python, setup_of("graph mode", tmp_path), """
        import threading
        errors, predictions = [], []
        start = threading.Barrier(3)
        def fitting():
            start.wait()
            try:
                fit(2000, epochs=2, batch_size=8)
            except Exception as e:
                errors.append(repr(e))
        def predicting():
            start.wait()
            try:
                for _ in range(50):
                    predictions.append(predict(16))
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=f) for f in (fitting, fitting, predicting)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        assert len(predictions) == 50
        assert all(p.shape == (16, 8) and np.isfinite(p).all() for p in predictions)
        print("training steps", model.training_step)
    """)
    # 2000 samples in batches of 8, two epochs, two fits: every step counted.
    assert "training steps 1000" in result.stdout


def test_intra_op_threads_are_the_calling_threads_own_and_outlast_its_first_operation(python):
    # libtorch gives a thread its default count at its first parallel
    # operation: a count set before must hold through it, and other threads
    # keep theirs.
    result = python("""
        import threading
        import numpy as np
        import corvane.nn as nn
        def compute():
            g = nn.Graph()
            with g.as_default():
                x = nn.constant(np.ones((512, 512), np.float32))
                return nn.Session(g).run(nn.matmul(x, x) + x)
        main_before = nn.set_intra_op_threads(3)
        seen = []
        def fresh():
            before = nn.set_intra_op_threads(1)
            compute()
            seen.append(nn.set_intra_op_threads(before))
        thread = threading.Thread(target=fresh)
        thread.start()
        thread.join()
        compute()
        print(seen, nn.set_intra_op_threads(main_before))
        try:
            nn.set_intra_op_threads(0)
        except ValueError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[1] 3", "threads must be at least 1, got 0"]
