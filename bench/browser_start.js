// The same steps as browser_start_bench, done by the library's own client: launch headless
// Chromium, open a context and a page, load one local page, close. Usage: node browser_start.js <url>
const { chromium } = require(process.env.VAXO_DRIVER_DIR);

(async () => {
  const browser = await chromium.launch({ headless: true, executablePath: process.env.VAXO_CHROMIUM || '/usr/bin/chromium' });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(process.argv[2], { waitUntil: 'domcontentloaded', timeout: 60000 });
  await context.close();
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
