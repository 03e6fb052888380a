// ICU's default locale, for a program that only ever passes ICU the root locale.
//
// The command maps case with the root locale, whose ID ("") it passes to ICU's case mapping.
// That function still refers to uloc_getDefault, for callers that pass no locale, and this one
// reference would link ICU's whole locale code into the command: locale objects, likely subtags,
// the lookup of the environment's locale and the canonicalisation tables, about 15 KB of pointers
// that the loader relocates, copying four pages, at every start. The program defines it here
// instead, as the root locale, so none of that is linked. Should any other part of ICU's locale
// code be linked all the same, its own definition of this function makes the link fail.

#include <unicode/uloc.h>

U_CAPI const char* U_EXPORT2 uloc_getDefault()
{
    return "";
}
