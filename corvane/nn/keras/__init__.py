"""The model interface of corvane.nn: sequential networks and their layers."""
