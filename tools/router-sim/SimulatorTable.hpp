// The simulated routers, one row each: the sub-command as typed (words separated by one
// space), a summary for --help, and the entry point, which the simulator's own source file
// defines in namespace zirido::sim as `int entry(int argc, char** argv)`: it gets the
// arguments after its own words (argv[0] is its last word) and returns the exit code.
// Adding a simulator: its source file in this folder and one row here.
//
// Included by Simulators.hpp (declarations) and RouterSim.cpp (the command table).

ZIRIDO_SIMULATOR("serial sony", "Sony 12x2 serial router on a pseudo-terminal", runSerialSony)
ZIRIDO_SIMULATOR("serial sigma-mrx", "Sigma MRX 32x32 serial router on a pseudo-terminal", runSerialSigmaMRX)
ZIRIDO_SIMULATOR("serial triton", "Triton 32x32, 64x64 or 8x8 serial router on a pseudo-terminal", runSerialTriton)
ZIRIDO_SIMULATOR("serial kramer", "Kramer 8x2 serial router on a pseudo-terminal", runSerialKramer)
ZIRIDO_SIMULATOR("serial evertz", "Evertz 32x32 serial router on a pseudo-terminal", runSerialEvertz)
ZIRIDO_SIMULATOR("serial panacea", "Leitch Panacea serial router (levels, \">\" prompt) on a pseudo-terminal", runSerialPanacea)
ZIRIDO_SIMULATOR("serial gvg-10xl-ascii", "GVG 10XL 12x1 serial router (ASCII protocol) on a pseudo-terminal",
                 runSerialGvg10xlAscii)
ZIRIDO_SIMULATOR("serial knox", "Knox 8x8 serial router on a pseudo-terminal", runSerialKnox)
ZIRIDO_SIMULATOR("serial knox-rs", "Knox RS 8x8 serial router (ASCII commands of its manual) on a pseudo-terminal",
                 runSerialKnoxRs)
ZIRIDO_SIMULATOR("serial k2000", "K2000 8x8 serial router on a pseudo-terminal", runSerialK2000)
ZIRIDO_SIMULATOR("videohub", "Videohub router on TCP (Ethernet protocol)", runVideohub)
ZIRIDO_SIMULATOR("kumo", "AJA KUMO router on HTTP (parameter interface)", runKumo)
ZIRIDO_SIMULATOR("line", "router-sharing server on TCP (line protocol)", runLine)
ZIRIDO_SIMULATOR("swp08", "SW-P-08 router on TCP and/or a pseudo-terminal (one matrix and level)", runSwp08)
