#pragma once

// Watches paint events and reports, as one JSON line on stdout:
//   first_frame_ms  from MW_BENCH_T0 (ns since the epoch, taken by run.sh just
//                   before it started the process) to the moment the display
//                   server holds the first frame of the target: after the first
//                   paint of a widget that is, or sits inside, an instance of the
//                   target class (or, with MW_BENCH_VIEW and MW_BENCH_ROWS, of the
//                   rows of the list view of that name once it holds that many
//                   rows), the backing store's flush and one X round trip
//                   (a one-pixel read of the window, answered only after the
//                   server has handled the picture sent before it)
//   paint_ms        the same to the paint event itself
//   presented       1 when the X round trip ran (0 offscreen: no display server)
//   rss_kib         resident memory after the idle period
//   idle_cpu_pct    CPU time used during the idle period, in % of one core
// then ends the process.

namespace bench {
void installProbe(const char *targetClass);
}
