/*
 * On Windows, priority is one thread level above normal, measured against normal.
 */
#include <windows.h>

#include "platform/thread_priority.h"

bool RaiseThisThreadPriority() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0; }

int ThisThreadPriorityAboveNormal() { return GetThreadPriority(GetCurrentThread()) - THREAD_PRIORITY_NORMAL; }
