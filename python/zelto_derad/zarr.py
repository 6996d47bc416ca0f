"""The host store module through which the engine reads store keys."""
