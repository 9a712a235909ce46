"""Graph-mode names of corvane.nn, re-exported flat by the package."""
__all__ = []
