#pragma once
// haze and haze_retrace are one source built twice (RETRACE_PACED 0 or 1).
// Each build keeps its names in an inline namespace of its own, so that a
// module holding every program of the pack can link both.

#ifndef RETRACE_PACED
#define RETRACE_PACED 0
#endif

#if RETRACE_PACED
#define HAZE_BUILD retrace_paced_build
#else
#define HAZE_BUILD free_running_build
#endif
