// A plain libmodbus TCP master for the benchmark: reads the two data registers of unit 1 COUNT
// times back to back over one connection and prints the last values.
//
//   bench_modbus_tcp_client HOST PORT [COUNT]

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    modbus_t* ctx = modbus_new_tcp_pi(argv[1], argv[2]);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect to %s:%s: %s\n", argv[1], argv[2], modbus_strerror(errno));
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
