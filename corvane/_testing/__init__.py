"""Extension modules used only by the test suite."""
