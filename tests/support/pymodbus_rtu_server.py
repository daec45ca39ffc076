#!/usr/bin/python3
"""An independent Modbus RTU-over-TCP slave for integration tests (pymodbus 3.0).

Serves RTU frames (no MBAP header) on a loopback port for one or more slave ids.
Table contents at start, for slave id s and address i (zero-based):
  coils            i % 3 == 0
  discrete inputs  i % 2 == 1
  holding regs     s * 1000 + i
  input regs       s * 1000 + 500 + i
Each table has --size entries; addresses past the end give exception 2.
With --identity VENDOR,PRODUCT,REVISION every slave answers Read Device
Identification (function 43, MEI type 14) with those basic objects.
Run with /usr/bin/python3 (Debian's pymodbus is not visible to other interpreters).
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer


def slave_context(slave_id, size):
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(size)]),
        di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(size)]),
        hr=ModbusSequentialDataBlock(0, [(slave_id * 1000 + i) & 0xFFFF for i in range(size)]),
        ir=ModbusSequentialDataBlock(0, [(slave_id * 1000 + 500 + i) & 0xFFFF for i in range(size)]),
        zero_mode=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--slaves", default="1", help="comma-separated slave ids")
    parser.add_argument("--size", type=int, default=2000, help="entries per table")
    parser.add_argument("--identity", default="", help="VENDOR,PRODUCT,REVISION for function 43/14")
    args = parser.parse_args()

    # pymodbus logs an ERROR on every client disconnect: noise for tests.
    logging.basicConfig(level=logging.CRITICAL)
    for name in ("pymodbus", ""):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    ids = [int(s) for s in args.slaves.split(",") if s]
    slaves = {s: slave_context(s, args.size) for s in ids}
    context = ModbusServerContext(slaves=slaves, single=False)
    identity = None
    if args.identity:
        vendor, product, revision = (args.identity.split(",") + ["", "", ""])[:3]
        identity = ModbusDeviceIdentification(
            info_name={"VendorName": vendor, "ProductCode": product, "MajorMinorRevision": revision}
        )
    print(f"pymodbus RTU-over-TCP slave on {args.host}:{args.port}, ids {ids}", flush=True)
    asyncio.run(
        StartAsyncTcpServer(
            context=context, identity=identity, address=(args.host, args.port), framer=ModbusRtuFramer
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
