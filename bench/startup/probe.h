#pragma once

// Watches paint events and reports, as one JSON line on stdout:
//   first_frame_ms  from MW_BENCH_T0 (ns since the epoch, taken by run.sh just
//                   before it started the process) to the first paint of a
//                   widget that is, or sits inside, an instance of the target class
//   rss_kib         resident memory after the idle period
//   idle_cpu_pct    CPU time used during the idle period, in % of one core
// then ends the process.

namespace bench {
void installProbe(const char *targetClass);
}
