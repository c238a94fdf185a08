#include "main/entry.h"

int main(int argc, char** argv) { return pv::entry::main_entry(argc, argv); }
