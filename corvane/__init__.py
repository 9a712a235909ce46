"""Time-series machine-learning package."""
