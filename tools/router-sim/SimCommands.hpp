#pragma once
// The entry points of router-sim's sub-commands. Each gets the arguments after its own
// words (argv[0] is the sub-command's name as typed) and returns the process exit code.

namespace zirido::sim {

int runSerialSony(int argc, char** argv);
int runVideohub(int argc, char** argv);
int runLine(int argc, char** argv);

}  // namespace zirido::sim
