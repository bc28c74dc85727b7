// Memory of the control-center page in Chromium under its periodic refresh.
//
// The real ostrel-center (headless) against the fake portal with a signed-in
// operator and three devices; the page stays on the device list, which the
// 6-second refresh redraws. After a forced garbage collection the page's JS
// heap, DOM node count and event listeners are read at the start and then
// every STEP minutes, for MINUTES minutes (real time: the refresh runs as it
// does for an operator).
//
//   node tools/bench/page_memory_bench.mjs [MINUTES=30] [STEP=5]
//
// Needs the default build and tests/browser's node modules (run
// tests/browser/run.sh once).
import { launch } from '../../tests/browser/support.js';
import { startWorld, signedIn } from '../../tests/browser/center_fixture.js';

const minutes = Number(process.argv[2] || 30);
const step = Number(process.argv[3] || 5);

const world = await startWorld();
const context = await launch();
try {
  await signedIn(world.portal);
  const page = await context.newPage();
  let refreshes = 0;
  page.on('request', (r) => {
    if (r.url().includes('/api/cloud/test-control/monitor')) refreshes++;
  });
  await page.goto(world.center.startLink);
  await page.waitForFunction(() => document.querySelectorAll('#content .card, #content .device').length > 0 || /台在线/.test(document.body.textContent));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');

  async function sample(label) {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    console.log(
      `${label.padEnd(8)} heap ${(m.JSHeapUsedSize / 1024).toFixed(0).padStart(6)} KiB  nodes ${String(m.Nodes).padStart(5)}  listeners ${String(m.JSEventListeners).padStart(4)}  monitor calls ${refreshes}`,
    );
  }

  await sample('start');
  for (let t = step; t <= minutes; t += step) {
    await new Promise((resolve) => setTimeout(resolve, step * 60_000));
    await sample(`${t} min`);
  }
} finally {
  await context.close();
  await world.close();
}
