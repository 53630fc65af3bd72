// Priority of a thread that feeds live video: it should win the processor
// over the application's ordinary work, so that frames leave on time.
#pragma once

// Raises the calling thread one step above normal. On Windows that is
// THREAD_PRIORITY_ABOVE_NORMAL. On Linux the thread's nice value goes five
// steps down, as far as the user's nice limit (RLIMIT_NICE) or
// privileges allow; an ordinary user without such a limit keeps the normal
// priority. True when the priority was raised.
bool RaiseThisThreadPriority();

// How far the calling thread runs above the process's normal priority (0
// normal; Windows priority levels, or nice steps on Linux).
int ThisThreadPriorityAboveNormal();
