// Drives Debian's Chromium (never a downloaded browser) through one scenario against the
// harness at URL, and prints the outcome as one JSON line.
//   node run.mjs URL SCENARIO
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [url, scenario] = process.argv.slice(2);

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('chromium not found on PATH');
}

const args = [
  // Inside a loopback-only namespace Chromium gathers no candidate without both.
  '--allow-loopback-in-peer-connection',
  '--use-fake-ui-for-media-stream',
];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath: chromiumPath(), args, headless: true });

async function page() {
  const p = await browser.newPage();
  p.on('pageerror', (e) => console.error('page error:', e.message));
  await p.goto(url + '/');
  return p;
}

async function cases() {
  return (await fetch(url + '/cases')).json();
}

const scenarios = {
  // One peer connection, one channel per request, every answer compared.
  async requests() {
    const p = await page();
    const all = await cases();
    return p.evaluate(async (all) => {
      const c = await lz.connect();
      if (c.error) return { error: c.error };
      const results = [];
      for (const x of all) results.push(await lz.request(c.id, x));
      return { results };
    }, all);
  },
  // The cases named cut_*, one channel each, while the harness changes their files.
  async cut() {
    const p = await page();
    const all = (await cases()).filter((x) => x.name.startsWith('cut_'));
    return p.evaluate(async (all) => {
      const c = await lz.connect();
      if (c.error) return { error: c.error };
      const results = [];
      for (const x of all) results.push(await lz.request(c.id, x));
      return { results };
    }, all);
  },
  // Fifty channels one after the other on one peer connection.
  async sequence() {
    const p = await page();
    const all = await cases();
    return p.evaluate(async (one) => {
      const c = await lz.connect();
      if (c.error) return { error: c.error };
      const results = [];
      for (let i = 0; i < 50; i++) results.push(await lz.request(c.id, one));
      return { ok: results.filter((r) => r.ok).length, failed: results.filter((r) => !r.ok) };
    }, all.find((x) => x.name === 'list_root'));
  },
  // Eight peer connections, then a ninth offer.
  async limit() {
    const p = await page();
    return p.evaluate(async () => {
      const answers = [];
      for (let i = 0; i < 8; i++) answers.push(await lz.connect());
      const ninth = await lz.connect();
      // Every one of the eight serves a request.
      const served = [];
      for (const a of answers) {
        if (a.error) continue;
        served.push((await lz.request(a.id, { name: 'list_root_' + a.id, req: 'AQA=', skip_compare: true })).closed);
      }
      return { answers, ninth, served };
    });
  },
  // Twenty offers at once on a fresh guest connection.
  async concurrent() {
    const p = await page();
    return p.evaluate(async () => {
      const all = await Promise.all(Array.from({ length: 20 }, () => lz.connect()));
      return { ok: all.filter((a) => !a.error).length, errors: all.filter((a) => a.error).map((a) => a.error) };
    });
  },
  // The invitation is revoked while a large read is under way.
  async revoke() {
    const p = await page();
    const all = await cases();
    const big = all.find((x) => x.name === 'read_big');
    const c = await p.evaluate(() => lz.connect());
    if (c.error) return { error: c.error };
    await p.evaluate((id) => lz.watch(id), c.id);
    const reading = p.evaluate(([id, big]) => lz.request(id, big), [c.id, big]);
    await new Promise((r) => setTimeout(r, 300));
    // Times count from the moment the page asks for the revocation.
    const { state, events } = await p.evaluate(async (id) => {
      const start = performance.now();
      await fetch('/revoke', { method: 'POST' });
      const state = await lz.waitState(id, ['closed', 'failed'], 20000, start);
      // The transports may change state a little after the connection.
      await new Promise((r) => setTimeout(r, 500));
      return { state, events: lz.timeline(id, start) };
    }, c.id);
    const read = await reading;
    // A revoked guest gets nothing more on any channel.
    const after = await p.evaluate(async (id) => {
      const pc = lz.pcs[id];
      try {
        const ch = pc.createDataChannel('after');
        ch.binaryType = 'arraybuffer';
        let received = 0;
        ch.onmessage = (e) => { received += e.data.byteLength || e.data.length; };
        ch.onopen = () => ch.send(new Uint8Array([1, 0]));
        await new Promise((r) => setTimeout(r, 3000));
        return { received, state: ch.readyState };
      } catch (e) {
        return { received: 0, refused: String(e) };
      }
    }, c.id);
    return { state, events, read: { ok: read.ok, received: read.received, closed: read.closed }, after };
  },
  // Whatever the harness asks, command by command, until it says it is done (the guest of
  // another process's program).
  async driven() {
    const p = await page();
    return p.evaluate(() => lz.drive());
  },
  // One channel carrying the 256 MiB read from the host.
  async 'bench-host'() {
    const p = await page();
    const big = (await cases()).find((x) => x.name === 'read_256');
    return p.evaluate(async (big) => {
      const c = await lz.connect();
      if (c.error) return { error: c.error };
      await fetch('/mark/start', { method: 'POST' });
      const r = await lz.request(c.id, big);
      await fetch('/mark/end', { method: 'POST' });
      return r;
    }, big);
  },
  // Eight peer connections, each reading 32 MiB at the same time.
  async 'bench-8'() {
    const p = await page();
    const part = (await cases()).find((x) => x.name === 'read_32');
    return p.evaluate(async (part) => {
      const ids = [];
      for (let i = 0; i < 8; i++) {
        const c = await lz.connect();
        if (c.error) return { error: c.error };
        ids.push(c.id);
      }
      await fetch('/mark/start', { method: 'POST' });
      const start = performance.now();
      const all = await Promise.all(ids.map((id) => lz.request(id, { ...part, name: part.name })));
      const ms = performance.now() - start;
      await fetch('/mark/end', { method: 'POST' });
      return { ms, received: all.reduce((a, r) => a + r.received, 0), ok: all.filter((r) => r.ok).length };
    }, part);
  },
  // The baseline: the same 256 MiB from one Chromium page to another, same message size and
  // flow control.
  async 'bench-c2c'() {
    const total = 256 << 20;
    const a = await page();
    const b = await page();
    const offer = await a.evaluate(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.sender = pc;
      window.out = pc.createDataChannel('xfer');
      await pc.setLocalDescription(await pc.createOffer());
      await lz.gathered(pc);
      return pc.localDescription.sdp;
    });
    const answer = await b.evaluate(async ([offer, total]) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.receiver = pc;
      window.result = new Promise((resolve) => {
        pc.ondatachannel = (e) => {
          const ch = e.channel;
          ch.binaryType = 'arraybuffer';
          let received = 0, first = 0, maxMessage = 0;
          ch.onmessage = (m) => {
            if (!first) first = performance.now();
            received += m.data.byteLength;
            maxMessage = Math.max(maxMessage, m.data.byteLength);
            if (received >= total) resolve({ received, ms: performance.now() - first, maxMessage });
          };
        };
      });
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      await pc.setLocalDescription(await pc.createAnswer());
      await lz.gathered(pc);
      return pc.localDescription.sdp;
    }, [offer, total]);
    await a.evaluate(async ([answer, total]) => {
      await window.sender.setRemoteDescription({ type: 'answer', sdp: answer });
      await lz.opened(window.out);
      lz.pump(window.out, total);
    }, [answer, total]);
    return b.evaluate(() => window.result);
  },
};

let out;
try {
  const run = scenarios[scenario];
  if (!run) throw new Error('no scenario ' + scenario);
  out = await run();
} catch (e) {
  out = { error: String(e && e.stack || e) };
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
