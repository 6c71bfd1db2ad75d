#ifndef vexa_Progress_h
#define vexa_Progress_h

namespace vexa
{

// A single status line for the long loops, redrawn in place: written only
// when standard output is a terminal, and wiped before any other text goes
// to std::cout (the log's echo among it), so that redirected output and the
// log stay exactly as without it. Main
// thread only; `what` must be a string literal (it is kept, not copied).
//
// ShowProgress names the step a loop is on (current of total, from 1);
// ShowProgressDetail adds an inner count to it, such as the iterations of
// the solver that the step runs.
void
ShowProgress(const char * what, unsigned int current, unsigned int total);
void
ShowProgressDetail(const char * what, unsigned int current, unsigned int total);

// Wipes the line from the terminal; the counts stay for the next redraw.
void
WipeProgressLine();

} // namespace vexa

#endif
