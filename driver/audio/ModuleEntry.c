/* The module's own source is the driver library, linked whole; this unit only gives the linker
 * a language to link the module with. */
typedef int zarn_audio_driver_module_unit;
