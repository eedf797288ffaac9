// Not yet built: the endpoint topology walk.
