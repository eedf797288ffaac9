// Not yet built: the audio media type.
