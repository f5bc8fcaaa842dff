/*
 * Program entry: passes argc and argv to Run and returns its exit status.
 */
#include "lanternwick/startup.h"

int main(int argc, char** argv) { return lanternwick::app::Run(argc, argv); }
