// Not yet built: the class factory and the object creators.
