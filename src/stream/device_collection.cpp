// Not yet built: the APO device collection.
