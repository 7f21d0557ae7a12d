// Source of the targets that compile the shared precompiled headers; it holds no code.
