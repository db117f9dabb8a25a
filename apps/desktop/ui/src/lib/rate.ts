// Transfer rates from successive byte counts: a sample replaces the kept one only once at
// least a second has passed, so two close snapshots do not make the rate jump.
interface Kept {
  bytes: number;
  at: number;
  rate: number;
}

export class Rates {
  private kept = new Map<string, Kept>();

  constructor(private readonly floorAtZero = false) {}

  // Bytes so far and the time in milliseconds; returns bytes per second.
  sample(key: string, bytes: number, nowMs: number): number {
    const old = this.kept.get(key);
    if (!old) {
      this.kept.set(key, { bytes, at: nowMs, rate: 0 });
      return 0;
    }
    const seconds = (nowMs - old.at) / 1000;
    if (seconds < 1) return old.rate;
    let rate = (bytes - old.bytes) / seconds;
    if (this.floorAtZero && rate < 0) rate = 0;
    this.kept.set(key, { bytes, at: nowMs, rate });
    return rate;
  }

  // Forgets what is no longer there, so a returning key starts again at 0.
  keepOnly(keys: Iterable<string>) {
    const live = new Set(keys);
    for (const k of this.kept.keys()) if (!live.has(k)) this.kept.delete(k);
  }
}
