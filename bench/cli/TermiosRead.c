/* The smallest honest master for the benchmark, in plain C: open the port, set it raw with
 * termios, write the read request of device 1, poll until the 9-byte reply is in, close.
 *
 *   bench_termios_read PORT BAUD */

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    static const unsigned char request[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    unsigned char reply[64];
    size_t got = 0;
    struct termios t;
    speed_t speed = B9600;
    int fd;
    if (argc < 3)
        return 2;
    if (atoi(argv[2]) == 19200)
        speed = B19200;
    fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return 4;
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &t) != 0 || write(fd, request, sizeof request) != (ssize_t)sizeof request)
        return 4;
    while (got < 9) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 1000) <= 0)
            return 3;
        n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            return 3;
        got += (size_t)n;
    }
    close(fd);
    printf("%u %u\n", (unsigned)(reply[3] << 8 | reply[4]), (unsigned)(reply[5] << 8 | reply[6]));
    return 0;
}
