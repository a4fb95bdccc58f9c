// The build version (the setting MOSKELA_VERSION), alone in its file.
extern const char* const kVersionDelPrograma;
const char* const kVersionDelPrograma = MOSKELA_VERSION;
