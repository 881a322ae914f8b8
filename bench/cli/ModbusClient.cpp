// A plain libmodbus master for the benchmarks: reads the two data registers of device 1 COUNT
// times back to back and prints the last values. RTU on a serial port, or Modbus TCP.
//
//   bench_modbus_client PORT BAUD [COUNT]
//   bench_modbus_client --tcp HOST PORT [COUNT]

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const bool tcp = std::strcmp(argv[1], "--tcp") == 0;
    if (tcp) {
        ++argv;
        --argc;
    }
    if (argc < 3)
        return 2;
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    modbus_t* ctx = tcp ? modbus_new_tcp_pi(argv[1], argv[2]) : modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 4;
    }
    std::uint16_t registers[2] = {0, 0};
    for (int i = 0; i < count; ++i) {
        if (modbus_read_registers(ctx, 0, 2, registers) != 2) {
            std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
            return 3;
        }
    }
    std::printf("%u %u\n", registers[0], registers[1]);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
