"""The set-up's NLTK 'punkt' model: made in the environment it runs in, found
by the word tokenizer, and never written over."""
import subprocess
import sys

from conftest import REPO

SCRIPT = REPO / "scripts" / "install-punkt"


def test_install_punkt_equips_an_environment_once(tmp_path):
    env = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(env)], check=True)
    python = str(env / "bin" / "python")
    first = subprocess.run([python, str(SCRIPT)], capture_output=True, text=True, check=True)
    model = env / "nltk_data" / "tokenizers" / "punkt" / "PY3" / "english.pickle"
    assert str(model) in first.stdout and model.is_file()
    tokens = subprocess.run([python, "-c", "import nltk; print(nltk.word_tokenize('Disk full. Server down!'))"],
                            capture_output=True, text=True, check=True)
    assert tokens.stdout.strip() == "['Disk', 'full', '.', 'Server', 'down', '!']"

    model.write_bytes(b"a model installed by the user")
    again = subprocess.run([python, str(SCRIPT)], capture_output=True, text=True, check=True)
    assert again.stdout == "" and model.read_bytes() == b"a model installed by the user"
