"""Stand-ins for the sibling modules of the package that the native modules call on."""
