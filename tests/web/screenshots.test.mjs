// Pictures of the five tabs with real content, wide and narrow, for review by eye.
import assert from 'node:assert/strict';
import path from 'node:path';
import { freePort, panelTest, eventually, expectText, screenshotDir } from './harness.mjs';

const TABS = ['status', 'servers', 'rules', 'logs', 'settings'];
const SIZES = [
  { width: 1440, height: 920, fullPage: false },
  { width: 700, height: 920, fullPage: true },
];

panelTest('screenshots of every tab at 1440×920 and 700 px', async (p) => {
  for (const name of ['www.test', 'www.test', 'mail.test', 'api.test', 'nx.test', 'ads.test', 'cdn.test']) {
    await p.movra.dig(name);
  }
  await expectText(p.page.locator('#metric-queries'), '7');
  const dir = screenshotDir();
  for (const size of SIZES) {
    await p.page.setViewportSize({ width: size.width, height: size.height });
    for (const tab of TABS) {
      await p.page.evaluate((t) => {
        location.hash = `#${t}`;
      }, tab);
      await p.page.locator(`#panel-${tab}`).waitFor();
      if (tab === 'logs') await eventually(async () => assert.equal(await p.rows('log-table').count(), 7));
      if (tab === 'servers') await eventually(async () => assert.equal(await p.rows('servers-table').count(), 3));
      if (tab === 'rules') await eventually(async () => assert.equal(await p.rows('rules-table').count(), 3));
      await p.page.screenshot({ path: path.join(dir, `${tab}-${size.width}.png`), fullPage: size.fullPage });
    }
  }
}, {
  setup: async (movra, upstream) => {
    const local = await movra.addServer({ name: 'Yerel Unbound', protocol: 'udp', address: upstream.address });
    await movra.addServer({
      name: 'Yerel DoH',
      protocol: 'doh',
      address: `https://127.0.0.1:${await freePort()}/dns-query`,
      bootstrap: ['192.0.2.1', '192.0.2.2'],
    });
    await movra.addServer({ name: 'Yedek UDP', protocol: 'udp', address: '127.0.0.1:9', enabled: false });
    await movra.addRule({ pattern: 'ads.test', action: 'block', block_mode: 'nxdomain' });
    await movra.addRule({ pattern: '*.test', action: 'server', server_id: local.id });
    await movra.addRule({ pattern: '*', action: 'auto' });
  },
});
