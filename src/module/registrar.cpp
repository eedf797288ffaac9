// Not yet built: the registry script registrar.
