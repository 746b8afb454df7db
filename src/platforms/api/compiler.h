// What differs between the compilers and runtimes that build this tree.
#pragma once

/// Has the compiler check a printf format against its arguments. MinGW's plain `printf` archetype is the old
/// Microsoft dialect, which its own runtime does not use.
#ifdef __MINGW32__
#define JME_PRINTF_FORMAT(format_index, first_argument) [[gnu::format(gnu_printf, format_index, first_argument)]]
#else
#define JME_PRINTF_FORMAT(format_index, first_argument) [[gnu::format(printf, format_index, first_argument)]]
#endif
