#pragma once
// Marks what the Analyzer library exports. The library is built with hidden visibility:
// only classes and functions carrying ANALYZER_EXPORT are visible to plug-ins and hosts.
// On this platform the same attribute serves building and using the library.

#if defined(__GNUC__)
#define ANALYZER_EXPORT __attribute__((visibility("default")))
#else
#define ANALYZER_EXPORT
#endif
