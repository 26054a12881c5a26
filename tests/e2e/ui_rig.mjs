// Extras of the user-interface end-to-end tests on top of rig.mjs: the page's calls and events
// recorded, and the Qt file dialogs answered through xdotool.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { sleep, until } from './rig.mjs';

const run = promisify(execFile);

// Records the page's calls to the host and the events it receives, passing both through.
export const recordTraffic = (page) => page.evaluate(() => {
  const host = window.teskHost;
  window.__calls = [];
  const call = host.call.bind(host);
  host.call = (name, args) => {
    window.__calls.push([name.replace('main.TeskService.', ''), JSON.parse(args)]);
    return call(name, args);
  };
});

export const callsTo = (page, method) =>
  page.evaluate((m) => window.__calls.filter(([n]) => n === m).map(([, a]) => a), method);

// Answers the Qt file dialog titled `title` on the home's display: types text (ASCII; null keeps
// what the dialog proposes) into its file name field and accepts it. A second Return closes the
// completion list when one is open.
export async function answerDialog(home, title, text) {
  const xdotool = async (...args) => (await run('xdotool', args, { env: home.env() })).stdout.trim();
  const find = () => xdotool('search', '--onlyvisible', '--name', `^${title}$`).catch(() => '');
  const id = (await until(`the dialog "${title}"`, find)).split('\n')[0];
  await xdotool('windowactivate', '--sync', id);
  if (text !== null) {
    await xdotool('key', 'ctrl+a');
    await xdotool('type', '--delay', '10', text);
  }
  for (let i = 0; i < 4 && await find(); i++) {
    await xdotool('key', 'Return');
    await sleep(500);
  }
  if (await find()) throw new Error(`the dialog "${title}" stayed open`);
}
