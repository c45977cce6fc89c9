// Draws every chart document of a folder with the real ApexCharts library in a headless browser:
// any console error or page error fails, every document with series must put an SVG series element
// on the page, and each drawing is kept as a PNG.
// Run as: node chart_render.mjs <charts dir> <png dir> <tests/interop directory>
// Exits 77 (skip) when the browser or the npm packages are absent.
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const SKIP = 77;
const [chartsDir, pngDir, interopDir] = process.argv.slice(2).map((p) => resolve(p));
const browserPath = '/usr/bin/chromium-headless-shell';
for (const m of ['apexcharts', 'puppeteer-core']) {
  if (!existsSync(join(interopDir, 'node_modules', m))) {
    console.log(`SKIP: node module ${m} is not installed (run scripts/setup.sh)`);
    process.exit(SKIP);
  }
}
if (!existsSync(browserPath)) {
  console.log(`SKIP: ${browserPath} is not installed (Debian package chromium-headless-shell)`);
  process.exit(SKIP);
}
const require = createRequire(join(interopDir, 'package.json'));
const puppeteer = require('puppeteer-core');
const apexPath = join(interopDir, 'node_modules', 'apexcharts', 'dist', 'apexcharts.min.js');

const files = readdirSync(chartsDir).filter((f) => f.endsWith('.json')).sort();
if (files.length === 0) {
  console.log(`FAIL no chart documents in ${chartsDir}`);
  process.exit(1);
}
mkdirSync(pngDir, { recursive: true });

const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: 'shell',
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
});
let failures = 0;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 560 });
  let problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));

  for (const file of files) {
    problems = [];
    const doc = JSON.parse(readFileSync(join(chartsDir, file), 'utf8'));
    await page.setContent('<!doctype html><html><body style="margin:0;background:#fff">' +
                          '<div id="chart" style="width:940px;padding:10px"></div></body></html>');
    await page.addScriptTag({ path: apexPath });
    // The viewer decides the size and switches animation off; the document itself is drawn as written.
    const found = await page.evaluate(async (options) => {
      try {
      options.chart = { ...options.chart, height: 520, animations: { enabled: false } };
        const chart = new window.ApexCharts(document.querySelector('#chart'), options);
        await chart.render();
      } catch (err) {
        return { error: String(err && err.stack ? err.stack.split('\n')[0] : err) };
      }
      return {
        series: document.querySelectorAll('#chart svg .apexcharts-series').length,
        svg: document.querySelectorAll('#chart svg').length,
      };
    }, doc);
    if (found.error) problems.push(`render error: ${found.error}`);
    const withSeries = Array.isArray(doc.series) && doc.series.length > 0;
    if (!found.error && found.svg === 0) problems.push('no SVG drawn');
    if (withSeries && found.series === 0) problems.push('no SVG series element for a document with series');
    const element = await page.$('#chart');
    await element.screenshot({ path: join(pngDir, file.replace(/\.json$/, '.png')) });
    if (problems.length > 0) {
      failures++;
      console.log(`FAIL ${file}: ${problems.join('; ')}`);
    } else {
      console.log(`ok   ${file} (${found.series} series elements)`);
    }
  }
} finally {
  await browser.close();
}
console.log(`${files.length} charts drawn into ${pngDir}, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
