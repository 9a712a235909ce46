"""Dataset keys of the HDF5 feature file, shared by the feature extraction,
the trainer and the packager (the one place they are written down)."""

TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"
TRAINSET_DESCR_KEY = "input_descr"
