// Not yet built: the effects property store.
