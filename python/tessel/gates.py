"""Application gates: GDPR scene receipts, the DORA vendor route, FuelEU meter checks."""

from tessel._types import GuardFlags, MeterFlags, Scrubbed, Verdict
from tessel._tessel import gates as _gates
chain_gap_record = _gates.chain_gap_record
meter_check = _gates.meter_check
meter_guard = _gates.meter_guard
route_line = _gates.route_line
route_vendor = _gates.route_vendor
scrub_and_seal = _gates.scrub_and_seal
verify_lei = _gates.verify_lei
verify_receipt = _gates.verify_receipt

__all__ = [
    "verify_receipt",
    "scrub_and_seal",
    "verify_lei",
    "route_vendor",
    "route_line",
    "meter_check",
    "meter_guard",
    "chain_gap_record",
    "Scrubbed",
    "Verdict",
    "MeterFlags",
    "GuardFlags",
]
