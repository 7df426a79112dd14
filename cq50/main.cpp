#include "cq50_main.h"
#include "video_io.h"

int main(int argc, char** argv)
{
    SystemVideoIo io;
    return runCq50(argc, argv, io, kStreamPort);
}
