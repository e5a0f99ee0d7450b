// Command runners whose standard output is read through a stdio stream.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Common {

// Starts the program argv[0] (a path, or a bare name found with FindInPath)
// with the given arguments, each reaching it as one literal argument (no shell),
// and returns a stream open for reading on its standard output, or null. Its
// standard input and error are "/dev/null"; it loses LD_LIBRARY_PATH and
// VANTREL_ERROR_REPORT_FILE and every descriptor but 0, 1 and 2. Device names,
// paths, tool paths and names from tool output are always passed this way.
// Safe for concurrent use.
FILE* OpenCommandPipe(const std::vector<std::string>& argv);

// The same for a fixed command text run by "/bin/sh -c". Only for texts that
// hold no outside input.
FILE* OpenCommandPipe(const std::string& command_line);

// Gives back a stream from OpenCommandPipe: closes it and returns the
// command's exit status, or -1 when the command did not end normally. A stream
// that OpenCommandPipe did not hand out gives -1 and is left open.
// Safe for concurrent use; the table's lock is never held while the child runs.
int CloseCommandPipe(FILE* stream);

// Removes the stream from the table of open command streams and returns the
// pid of the child writing into it, or 0 when the table does not hold it.
pid_t TakeCommandPipe(FILE* stream);

}  // namespace Common
