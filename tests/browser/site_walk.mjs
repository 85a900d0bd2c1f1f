// The web administration in a real browser: the server binary started in a
// temporary directory, headless Chromium (the system's, driven by
// playwright-core) walking the path of a person who has never seen the site:
// log in as super admin with the password the first start printed, pick a
// server, change its name and codecs, set a group's permissions, add and
// edit accounts, add, start, stop and delete a server, log out. On the way
// a page of another port of the same host (the same site to the browser,
// which therefore sends the session cookie) tries to add a server and stop
// one behind the admin's back, and must change nothing. After each
// step it checks what the page shows, and it saves screenshots of the main
// pages for people to look at.
//
// With voice clients connected (our command-line client), it also opens
// the players page, kicks one player from another tab and watches the row
// go (and a newcomer's row arrive) without the page being reloaded, watches
// the channels page follow a newcomer and the channel she makes, makes,
// edits and deletes a channel on the channels page, and it shows the pages
// at a phone's width of 390 px.
//
// Usage: node site_walk.mjs <server binary> <source dir> <screenshot dir> <voice client binary>
// Run inside a network namespace of its own (tests/netns_run.sh), so the
// server's default UDP port and the browser touch nothing outside.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error(`playwright-core is missing (${e.message}); "make browser-deps" installs it`);
  process.exit(1);
}

const [binary, sourceDir, shotDir, clientBinary] = process.argv.slice(2);
if (!binary || !sourceDir || !shotDir || !clientBinary) {
  console.error('usage: node site_walk.mjs <server binary> <source dir> <screenshot dir> <voice client binary>');
  process.exit(2);
}
const started = Date.now();
const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

// ---------------------------------------------------------------- the server

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, predicate, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-browser-'));
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-chromium-'));
fs.mkdirSync(shotDir, { recursive: true });
const port = await freePort();
fs.writeFileSync(path.join(workDir, 'server.ini'), `[Main Config]\nTCPQueryPort=0\nHTTPServer Port=${port}\n`);
const file = (name) => path.join(workDir, name);
let stdout = '';
const server = spawn(
  binary,
  [`-ini=${file('server.ini')}`, `-log=${file('server.log')}`, `-db=${file('server.dbs')}`,
   `-sql=${sourceDir}/sql/sqlite_sql/`, `-badnames=${file('bad_names.txt')}`, `-httpdocs=${sourceDir}/httpdocs`,
   '-nopwdialog'],
  { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
server.stdout.on('data', (d) => { stdout += d; });
server.stderr.on('data', (d) => process.stderr.write(d));
let exitCode = null;
const exited = new Promise((resolve) => server.on('exit', (code, signal) => { exitCode = code ?? signal; resolve(); }));
const log = () => (fs.existsSync(file('server.log')) ? fs.readFileSync(file('server.log'), 'latin1') : '');

// Voice clients of the default server, each logged in until its input ends.
const voiceClients = [];
function voiceClient(nick) {
  const c = spawn(clientBinary, ['--host', '127.0.0.1', '--port', '8767', '--nick', nick],
                  { stdio: ['pipe', 'pipe', 'pipe'] });
  c.out = '';
  c.stdout.on('data', (d) => { c.out += d; });
  c.stderr.on('data', (d) => { c.out += d; });
  c.ended = new Promise((resolve) => c.on('exit', resolve));
  voiceClients.push(c);
  return c;
}

let context;
let failed = false;
try {
  await until('the server to start', () => log().includes('Server init finished') || exitCode !== null);
  assert.equal(exitCode, null, 'the server ended during its start');
  const match = /superadmin account info: username: superadmin password: (\S+)/.exec(stdout);
  assert.ok(match, `no super admin password on the console:\n${stdout}`);
  const superPassword = match[1];
  const adminMatch = /admin account info: username: admin password: (\S+)/.exec(stdout);
  assert.ok(adminMatch, `no server admin password on the console:\n${stdout}`);
  const adminPassword = adminMatch[1];
  const base = `http://127.0.0.1:${port}/`;
  step(`server up on port ${port}`);

  // ------------------------------------------------------------- the browser
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1200, height: 900 },
  });
  context.setDefaultTimeout(20000);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`); });

  const shot = async (name) => page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
  const heading = async () => (await page.locator('h1').first().innerText()).trim();
  const expectHeading = async (text) => assert.equal(await heading(), text, `on ${page.url()}`);
  const body = async () => page.locator('body').innerText();
  const expectShown = async (text) => assert.ok((await body()).includes(text), `"${text}" not shown on ${page.url()}`);
  const menu = async (name) => {
    await page.locator('nav.menu').getByRole('link', { name, exact: true }).click();
    await page.waitForLoadState();
  };
  // A form's submit button, then the box it leads to.
  const submit = async (name) => {
    await page.getByRole('button', { name, exact: true }).click();
    await page.waitForLoadState();
  };
  const expectBox = async (title, text) => {
    await expectHeading(title);
    await expectShown(text);
  };
  const proceed = async () => {
    await page.getByRole('link', { name: 'Continue', exact: true }).click();
    await page.waitForLoadState();
  };
  const serverRow = (name) => page.locator('#servers tbody tr', { hasText: name });

  // ------------------------------------------------------------- the walk
  await page.goto(base);
  await expectHeading('Server admin login');
  await shot('01-login');
  const sessionCookie = async () => (await context.cookies()).find((c) => c.name === 'VXSESSION')?.value;
  const idBeforeLogin = await sessionCookie();
  assert.ok(idBeforeLogin, 'no session cookie before the login');
  await page.getByRole('link', { name: 'Log in as super admin' }).click();
  await expectHeading('Super admin login');
  await page.getByLabel('Login name').fill('superadmin');
  await page.getByLabel('Password').fill('wrong');
  await submit('Log in');
  await expectHeading('Login failed');
  await shot('02-login-failed');
  await page.getByRole('link', { name: 'Super admin login' }).click();
  await page.getByLabel('Login name').fill('superadmin');
  await page.getByLabel('Password').fill(superPassword);
  await submit('Log in');
  await expectHeading('Overview');
  await expectShown('Logged in as superadmin');
  await expectShown('No server selected yet');
  assert.equal(await serverRow('Voxtrel Server').count(), 1);
  assert.ok((await serverRow('Voxtrel Server').innerText()).includes('8767'));
  assert.notEqual(await sessionCookie(), idBeforeLogin, 'the login kept the session id it was given before');
  step('logged in as super admin');

  await serverRow('Voxtrel Server').getByRole('link', { name: 'Select' }).click();
  await expectHeading('Overview');
  await expectShown('Working on server Voxtrel Server (id 1, UDP port 8767)');
  await expectShown('Running for');
  await shot('03-overview');
  step('server selected');

  // Who is connected: two voice clients, one with markup in its name.
  const anna = voiceClient('Anna');
  const bert = voiceClient('Bert <b>bold</b>');
  for (const [name, c] of [['Anna', anna], ['Bert', bert]])
    await until(`${name} to log in`, () => c.out.includes('login reply: result 1'), 20000);
  await menu('Players');
  await expectHeading('Players');
  const playerRow = (p, nick) => p.locator('#player-rows tr', { has: p.locator('td.nick', { hasText: nick }) });
  assert.equal(await playerRow(page, 'Anna').count(), 1);
  assert.equal(await playerRow(page, 'Bert <b>bold</b>').count(), 1, 'the nickname is not shown as text');
  assert.equal(await page.locator('#player-rows b').count(), 0, 'a nickname became markup');
  assert.ok((await playerRow(page, 'Anna').innerText()).includes('anonymous'));
  await playerRow(page, 'Anna').getByText('Actions').click();
  await shot('17-players');
  await playerRow(page, 'Anna').getByText('Actions').click();
  // The list follows the server while the page stays: a kick from another
  // tab takes Bert's row away, and a newcomer's row arrives.
  await page.evaluate(() => { window.notReloaded = true; });
  const other = await context.newPage();
  await other.goto(`${base}players.html`);
  const bertRow = playerRow(other, 'Bert <b>bold</b>');
  await bertRow.getByText('Actions').click();
  await bertRow.getByLabel('Kick reason').fill('walked too far');
  await bertRow.getByRole('button', { name: 'Kick', exact: true }).click();
  await other.waitForLoadState();
  assert.equal((await other.locator('h1').first().innerText()).trim(), 'operation successfully');
  assert.ok((await other.locator('body').innerText()).includes('the player has been kicked'));
  await other.close();
  await until('Bert to be told', () => bert.out.includes('we were removed'), 20000);
  await until('the row to go', async () => (await playerRow(page, 'Bert <b>bold</b>').count()) === 0, 20000);
  const cleo = voiceClient('Cleo');
  await until('Cleo to log in', () => cleo.out.includes('login reply: result 1'), 20000);
  await until('the new row', async () => (await playerRow(page, 'Cleo').count()) === 1, 20000);
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the players page was reloaded');
  await shot('18-players-after-kick');
  step('players listed; a kick and a newcomer shown without a reload');

  await menu('Channels');
  await expectHeading('Channels');
  assert.ok((await page.locator('#channels tbody tr', { hasText: 'Default' }).innerText()).includes('Anna'));
  await shot('21-channels');
  // The list follows the server while the page stays: a newcomer shows
  // among the players of her channel, the channel she makes arrives as a
  // row with her in it, and it goes when she leaves.
  await page.evaluate(() => { window.notReloaded = true; });
  const channelRow = (name) => page.locator('#channel-rows tr', { has: page.locator('td.name', { hasText: name }) });
  const playersOf = async (name) => channelRow(name).locator('td.players').innerText();
  const dora = voiceClient('Dora');
  await until('Dora to log in', () => dora.out.includes('login reply: result 1'), 20000);
  await until('Dora in the Default row', async () => (await playersOf('Default')).includes('Dora'), 20000);
  dora.stdin.write('/mkchannel Dora <i>den</i>\n');
  await until('her channel as a row with her in it', async () =>
    (await channelRow('Dora <i>den</i>').count()) === 1 && (await playersOf('Dora <i>den</i>')).includes('Dora'), 20000);
  assert.ok(!(await playersOf('Default')).includes('Dora'), 'Dora is still listed in the Default channel');
  assert.equal(await page.locator('#channel-rows i').count(), 0, 'a channel name became markup');
  await shot('26-channels-live');
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the channels page was reloaded');
  // While an edit form is open and typed into, the rows stay as they are
  // and a notice says the list is behind: nothing typed is lost.
  const defaultEdit = channelRow('Default').locator('form[action="channel_edit.vxcmd"]');
  await channelRow('Default').getByText('Edit', { exact: true }).click();
  await defaultEdit.getByLabel('Topic').fill('half typed');
  dora.stdin.write('/quit\n');
  await until('the notice that the list is behind', () => page.locator('#channels-changed').isVisible(), 20000);
  assert.equal(await channelRow('Dora <i>den</i>').count(), 1, 'the rows were replaced under an open form');
  assert.equal(await defaultEdit.getByLabel('Topic').inputValue(), 'half typed');
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the channels page was reloaded');
  await page.locator('#channels-changed').getByRole('link', { name: 'reload' }).click();
  await page.waitForLoadState();
  assert.equal(await channelRow('Dora <i>den</i>').count(), 0, 'the channel she left is still listed');
  step('the channels page follows a newcomer and her channel without a reload, and keeps an open form');
  // A channel made on the page reaches the voice clients; its edit form
  // opens in its row.
  const createForm = page.locator('form[action="channel_create.vxcmd"]');
  await createForm.getByLabel('Name').fill('Walkers <i>lounge</i>');
  await createForm.getByLabel('Topic').fill('for the walk');
  await createForm.getByLabel('Maximum of players').fill('8');
  await createForm.getByLabel('subchannels allowed').check();
  await createForm.getByRole('button', { name: 'Create channel' }).click();
  await page.waitForLoadState();
  await expectBox('operation successfully', 'the channel has been created');
  await proceed();
  await expectHeading('Channels');
  const lounge = page.locator('#channels tbody tr', { hasText: 'Walkers <i>lounge</i>' });
  assert.equal(await lounge.count(), 1, 'the new channel is not listed');
  assert.equal(await page.locator('#channels i').count(), 0, 'a channel name became markup');
  await until('Anna to be told of the channel', () => /channel created: \d+ "Walkers <i>lounge<\/i>" by #0/.test(anna.out),
              20000);
  await lounge.getByText('Edit', { exact: true }).click();
  const loungeEdit = lounge.locator('form[action="channel_edit.vxcmd"]');
  assert.equal(await loungeEdit.getByLabel('Name').inputValue(), 'Walkers <i>lounge</i>');
  await loungeEdit.getByLabel('Topic').fill('walked on');
  await shot('24-channels-edit');
  await loungeEdit.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForLoadState();
  await expectBox('operation successfully', 'the channel has been changed');
  await proceed();
  assert.ok((await lounge.innerText()).includes('walked on'), 'the new topic is not shown');
  step('a channel created and edited on the channels page');
  await menu('Bans');
  await expectHeading('Bans');
  await page.getByLabel('IP address').fill('192.0.2.7');
  await page.getByLabel('Reason (shown in the list)').fill('walked <b>in</b>');
  await submit('Add ban');
  await expectBox('operation successfully', 'the ban has been stored');
  await proceed();
  await expectHeading('Bans');
  const banRow = page.locator('#bans tbody tr', { hasText: '192.0.2.7' });
  assert.equal(await banRow.count(), 1);
  assert.ok((await banRow.innerText()).includes('walked <b>in</b>'), 'the ban reason is not shown as text');
  await shot('22-bans');
  await menu('Log');
  await expectHeading('Log');
  await page.getByLabel('Find (any letter case; empty: the last 200 lines)').fill('INIT FINISHED');
  await submit('Search');
  const found = await page.locator('#log').innerText();
  assert.ok(found.includes('Server init finished') && !found.includes('Starting VirtualServer'), found);
  await shot('23-log');
  step('channels, bans and log shown');
  await menu('Players');

  // A phone's width: nothing runs out of the page.
  await page.setViewportSize({ width: 390, height: 844 });
  const fits = async () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  assert.ok(await fits(), 'the players page is wider than the screen');
  await shot('19-players-390');
  await menu('Channels');
  assert.ok(await fits(), 'the channels page is wider than the screen');
  await lounge.getByText('Edit', { exact: true }).click();
  assert.ok(await fits(), 'the channel edit form is wider than the screen');
  await shot('25-channels-edit-390');
  await lounge.getByRole('button', { name: 'Delete the channel' }).click();
  await page.waitForLoadState();
  await expectBox('operation successfully', 'the channel has been deleted');
  await until('Anna to be told the channel went', () => /channel destroyed: \d+/.test(anna.out), 20000);
  await proceed();
  assert.equal(await lounge.count(), 0, 'the deleted channel is still listed');
  await menu('Players');
  await menu('Overview');
  assert.ok(await fits(), 'the overview is wider than the screen');
  const list = await page.evaluate(() => {
    const t = document.querySelector('#servers table');
    return { table: t.getBoundingClientRect().width, panel: t.closest('.panel').clientWidth };
  });
  assert.ok(list.table <= list.panel, `the server list (${list.table} px) runs out of its panel (${list.panel} px)`);
  await shot('20-overview-390');
  // The overview's figures follow the server too.
  await page.evaluate(() => { window.notReloaded = true; });
  const dan = voiceClient('Dan');
  await until('Dan to log in', () => dan.out.includes('login reply: result 1'), 20000);
  await until('the player count', async () => (await page.locator('#fig-players').innerText()).trim() === '3', 20000);
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the overview was reloaded');
  step('overview figures refreshed without a reload');
  await page.setViewportSize({ width: 1200, height: 900 });

  // Another site on this host: a page that posts a form to our site and
  // shows an image whose address is a command. The browser sends our
  // cookie along; the server must refuse both.
  const evilPort = await freePort();
  const evilSite = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    if (req.url.startsWith('/image')) {
      res.end(`<!DOCTYPE html><title>Cute cats</title><img id="cat" src="${base}stop_server.vxcmd?serverid=1">`);
    } else {
      res.end(`<!DOCTYPE html><title>Free prizes</title>
<form id="f" method="post" action="${base}add_server.vxcmd">
<input name="SERVERUDPPORT" value="9300"><input name="SERVERNAME" value="CSRF-SITE"></form>
<script>document.getElementById('f').submit();</script>`);
    }
  });
  await new Promise((resolve) => evilSite.listen(evilPort, '127.0.0.1', resolve));
  try {
    const evil = await context.newPage();
    await evil.goto(`http://127.0.0.1:${evilPort}/image`);
    await evil.waitForLoadState('load');
    await evil.goto(`http://127.0.0.1:${evilPort}/form`);
    await evil.waitForURL(/add_server\.vxcmd/);
    assert.ok((await evil.locator('body').innerText()).includes('not sent from a page of this site'));
    await evil.close();
  } finally {
    // The browser keeps its connections open; close() alone would wait for them.
    evilSite.closeAllConnections();
    await new Promise((resolve) => evilSite.close(resolve));
  }
  await menu('Overview');
  assert.equal(await serverRow('CSRF-SITE').count(), 0, 'another site added a server');
  assert.equal(await serverRow('Voxtrel Server').getByRole('link', { name: 'Stop Server' }).count(), 1,
               'another site stopped the server');
  assert.ok(log().includes('web : command ADD_SERVER.VXCMD refused'), 'no log line for the refused form');
  assert.ok(log().includes('web : command STOP_SERVER.VXCMD refused'), 'no log line for the refused image');
  step('commands from another site refused');

  // Name and codecs.
  await menu('Server settings');
  await expectHeading('Server settings');
  await page.getByLabel('Server name (at most 29 characters)').fill('Walk & Talk <Server>');
  await page.getByLabel('CELP 5.1 kbit/s').uncheck();
  await page.getByLabel('GSM 14.8 kbit/s').uncheck();
  await shot('04-server-settings');
  await submit('Save settings');
  await expectBox('operation successfully', 'server config has been changed');
  await shot('05-ok-box');
  await proceed();
  await expectHeading('Server settings');
  assert.equal(await page.getByLabel('Server name (at most 29 characters)').inputValue(), 'Walk & Talk <Server>');
  assert.equal(await page.getByLabel('CELP 5.1 kbit/s').isChecked(), false);
  assert.equal(await page.getByLabel('GSM 14.8 kbit/s').isChecked(), false);
  assert.equal(await page.getByLabel('Speex 8.0 kbit/s').isChecked(), true);
  await expectShown('Working on server Walk & Talk <Server>');
  step('name and codecs changed');

  // A group's permissions.
  await menu('Group permissions');
  await expectHeading('Group permissions: Server admins (SA)');
  await page.getByRole('link', { name: 'Anonymous players' }).click();
  await expectHeading('Group permissions: Anonymous players');
  const move = page.getByLabel('AdminMovePlayer', { exact: true });
  assert.equal(await move.isChecked(), false);
  await move.check();
  await page.getByLabel('SendTextToPlayer', { exact: true }).uncheck();
  await shot('06-permissions');
  await submit('Save permissions of this group');
  await expectBox('operation successfully', 'server config has been changed');
  await proceed();
  await expectHeading('Group permissions: Anonymous players');
  assert.equal(await page.getByLabel('AdminMovePlayer', { exact: true }).isChecked(), true);
  assert.equal(await page.getByLabel('SendTextToPlayer', { exact: true }).isChecked(), false);
  step('group permissions set');

  // Accounts: a mistake first, then a server admin, then a change.
  await menu('Accounts');
  await expectHeading('Accounts');
  await page.getByLabel('Login name (at most 29 characters)').fill('walker');
  await page.getByLabel('Password', { exact: true }).fill('one');
  await page.getByLabel('Password again').fill('two');
  await submit('Add account');
  await expectBox('error occured', 'the passwords dont match');
  await shot('07-error-box');
  await proceed();
  await menu('Accounts');
  await page.getByLabel('Login name (at most 29 characters)').fill('walker');
  await page.getByLabel('Password', { exact: true }).fill('walk1');
  await page.getByLabel('Password again').fill('walk1');
  await page.getByLabel('Server admin (may administer this server)').check();
  await submit('Add account');
  await expectBox('operation successfully', 'the user walker was added to server');
  await proceed();
  await menu('Accounts');
  const walker = page.locator('table.list tbody tr', { hasText: 'walker' });
  assert.equal(await walker.count(), 1);
  assert.ok((await walker.innerText()).includes('never'));
  await shot('08-accounts');
  await walker.getByRole('button', { name: 'Edit' }).click();
  await expectHeading('Edit account');
  await expectShown('walker');
  assert.equal(await page.getByLabel('Server admin (may administer this server)').isChecked(), true);
  await page.getByLabel('Password', { exact: true }).fill('walk2');
  await page.getByLabel('Password again').fill('walk2');
  await page.getByLabel('Server admin (may administer this server)').uncheck();
  await shot('09-account-edit');
  await submit('Save account');
  await expectBox('operation successfully', 'the user walker was edited');
  await proceed();
  await menu('Accounts');
  await page.locator('table.list tbody tr', { hasText: 'walker' }).getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Server admin (may administer this server)').isChecked(), false);
  step('accounts added and edited');

  // A second super admin.
  await menu('Super admins');
  await expectHeading('Super admin accounts');
  await page.getByLabel('Login name (at most 29 characters)').fill('deputy');
  await page.getByLabel('Password', { exact: true }).fill('dep1');
  await page.getByLabel('Password again').fill('dep1');
  await submit('Add super admin');
  await expectBox('operation successfully', 'the user deputy was added to server');
  await proceed();
  await menu('Super admins');
  assert.equal(await page.locator('table.list tbody tr', { hasText: 'deputy' }).count(), 1);
  await shot('10-superadmins');
  step('super admin added');

  // A new server: added stopped, started, stopped, deleted.
  await menu('Add a server');
  await expectHeading('Add a virtual server');
  await page.getByLabel('UDP port (must not be used by another server)').fill('9100');
  await page.getByLabel('Server name (at most 29 characters)').fill('Second');
  await shot('11-server-add');
  await submit('Add server');
  await expectBox('operation successfully', 'server config has been changed');
  await menu('Overview');
  const second = serverRow('Second');
  assert.equal(await second.count(), 1);
  assert.ok((await second.innerText()).includes('9100'));
  await second.getByRole('link', { name: 'Start Server' }).click();
  await expectBox('operation successfully', 'server has been started');
  await proceed();
  await expectHeading('Overview');
  assert.equal(await serverRow('Second').getByRole('link', { name: 'Stop Server' }).count(), 1);
  await shot('12-overview-two-servers');
  await serverRow('Second').getByRole('link', { name: 'Stop Server' }).click();
  await expectBox('operation successfully', 'server has been stopped');
  await proceed();
  assert.equal(await serverRow('Second').getByRole('link', { name: 'Start Server' }).count(), 1);
  await serverRow('Second').getByRole('link', { name: 'Delete' }).click();
  await expectHeading('please choose');
  await expectShown('you really want do delete server');
  await shot('13-choice-box');
  await page.getByRole('link', { name: 'yes', exact: true }).click();
  await expectBox('operation successfully', 'server was deleted');
  await proceed();
  await expectHeading('Overview');
  assert.equal(await serverRow('Second').count(), 0);
  // Starting it had made it the selected server; now none is.
  await expectShown('No server selected yet');
  await shot('15-overview-after-delete');
  step('server added, started, stopped and deleted');

  await menu('Basic settings');
  await expectHeading('Basic settings');
  await shot('14-basic-settings');

  // Logging out ends the session's access.
  await page.getByRole('link', { name: 'Log out' }).click();
  await expectHeading('Server admin login');
  await page.goto(`${base}server_settings.html`);
  await expectHeading('Server admin login');
  step('logged out');

  // The server's own administrator sees its server only, and what it may
  // not change is greyed out.
  await page.getByLabel('UDP port of the server').fill('8767');
  await page.getByLabel('Login name').fill('admin');
  await page.getByLabel('Password').fill(adminPassword);
  await submit('Log in');
  await expectHeading('Overview');
  await expectShown('Logged in as admin');
  await expectShown('Working on server Walk & Talk <Server>');
  assert.equal(await page.locator('#servers').count(), 0, 'the server list is shown to a server admin');
  assert.equal(await page.locator('nav.menu').getByRole('link', { name: 'Add a server' }).isVisible(), false,
               'the menu offers a server admin to add servers');
  await menu('Server settings');
  await shot('16-server-settings-server-admin');
  await page.getByLabel('Welcome message, shown to players when they connect').fill('Welcome, walkers');
  await submit('Save settings');
  await expectBox('operation successfully', 'server config has been changed');
  await proceed();
  assert.equal(await page.getByLabel('Welcome message, shown to players when they connect').inputValue(),
               'Welcome, walkers');
  await page.getByRole('link', { name: 'Log out' }).click();
  await expectHeading('Server admin login');
  step('server admin logged in, changed the welcome message and logged out');

  assert.deepEqual(problems.filter((p) => !p.includes('favicon')), [], 'the pages had errors');
  assert.ok(!log().includes(superPassword), 'the password reached the log');
} catch (e) {
  failed = true;
  console.error(e);
  console.error(`server directory kept: ${workDir}`);
} finally {
  for (const c of voiceClients) c.stdin.end();
  await Promise.race([Promise.all(voiceClients.map((c) => c.ended)), new Promise((r) => setTimeout(r, 10000))]);
  for (const c of voiceClients) if (c.exitCode === null) c.kill('SIGKILL');
  if (context) await context.close().catch(() => {});
  fs.rmSync(profileDir, { recursive: true, force: true });
  if (exitCode === null) {
    server.kill('SIGTERM');
    const killer = setTimeout(() => server.kill('SIGKILL'), 30000);
    await exited;
    clearTimeout(killer);
  }
  if (exitCode !== 0) {
    failed = true;
    console.error(`the server ended with ${exitCode}`);
  }
  if (!failed) fs.rmSync(workDir, { recursive: true, force: true });
}
step(`screenshots in ${shotDir}`);
process.exit(failed ? 1 : 0);
