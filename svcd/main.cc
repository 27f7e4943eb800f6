// svcd: process 1 and service manager.
#include "svcd/state.h"

int main(int argc, char **argv)
{
	return svcd_frame_main(argc, argv);
}
