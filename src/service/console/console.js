// The Qoro web console. Everything it shows is written as text
// (textContent, or attributes of elements it makes), never parsed as markup.
// The session lives in an HttpOnly cookie that this script never sees; the
// token that changing actions carry comes from the sign-in or session answer.
'use strict';

(function () {
  const REFRESH_MS = 5000;
  const HISTORY_MS = 10 * 60 * 1000;
  const SVG = 'http://www.w3.org/2000/svg';

  let token = '';
  let timer = null;
  let previous = null;  // the last overview sample: {at, delivered: Map}
  const history = new Map();  // listener -> [{at, due, rate}]

  const $ = (id) => document.getElementById(id);

  function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function row(cells) {
    const tr = document.createElement('tr');
    for (const cell of cells) tr.appendChild(cell instanceof Node ? cell : element('td', cell));
    return tr;
  }

  function num(value, className) {
    return element('td', value, 'num' + (className ? ' ' + className : ''));
  }

  function seconds(value) {
    if (!value) return '0 s';
    return value < 10 ? value.toFixed(2) + ' s' : Math.round(value) + ' s';
  }

  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  async function api(op, body) {
    const options = { method: body ? 'POST' : 'GET', credentials: 'same-origin', headers: {} };
    if (body) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(Object.assign({ csrf: token }, body));
    }
    const response = await fetch(location.pathname + '?cls=console&op=' + encodeURIComponent(op), options);
    let data = {};
    try { data = await response.json(); } catch (e) { /* not JSON */ }
    if (!response.ok) throw new ApiError(response.status, data.error || ('HTTP ' + response.status));
    return data;
  }

  // --- signing in and out ---------------------------------------------------

  function showSignIn(message, note) {
    stopRefresh();
    token = '';
    $('dashboard').hidden = true;
    $('signout').hidden = true;
    $('who').textContent = '';
    $('signin').hidden = false;
    $('signin-error').textContent = message || '';
    $('signin-error').className = note ? 'note' : 'error';
  }

  function showDashboard(session) {
    token = session.csrf;
    $('signin').hidden = true;
    $('dashboard').hidden = false;
    $('signout').hidden = false;
    $('who').textContent = 'Signed in as ' + session.user;
    refresh();
  }

  async function signIn(event) {
    event.preventDefault();
    const form = event.target;
    $('signin-error').textContent = '';
    try {
      const session = await api('login', { Username: form.user.value, Password: form.password.value });
      form.password.value = '';
      showDashboard(session);
    } catch (e) {
      $('signin-error').textContent = e.message;
    }
  }

  async function signOut() {
    try { await api('logout', {}); } catch (e) { /* the cookies are gone either way */ }
    history.clear();
    previous = null;
    showSignIn('Signed out.', true);
  }

  // --- the figures ----------------------------------------------------------

  function stopRefresh() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  async function refresh() {
    stopRefresh();
    try {
      const overview = await api('overview');
      render(overview);
      $('status').textContent = 'Updated ' + new Date().toLocaleTimeString();
      $('status').className = '';
    } catch (e) {
      if (e.status === 401) { showSignIn(e.message); return; }
      $('status').textContent = 'Could not update: ' + e.message;
      $('status').className = 'error';
    }
    if (!$('dashboard').hidden) timer = setTimeout(refresh, REFRESH_MS);
  }

  function rates(listeners, at) {
    const delivered = new Map(listeners.map((l) => [l.name, l.delivered]));
    const result = new Map();
    for (const [name, count] of delivered) {
      let rate = 0;
      if (previous && previous.delivered.has(name) && at > previous.at)
        rate = Math.max(0, count - previous.delivered.get(name)) / ((at - previous.at) / 1000);
      result.set(name, rate);
    }
    previous = { at, delivered };
    return result;
  }

  function remember(name, at, due, rate) {
    const points = history.get(name) || [];
    points.push({ at, due, rate });
    while (points.length && points[0].at < at - HISTORY_MS) points.shift();
    history.set(name, points);
    return points;
  }

  function polyline(points, pick, width, height, className) {
    const peak = Math.max(0, ...points.map(pick));
    const max = peak || 1;
    const start = points[0].at;
    const span = Math.max(HISTORY_MS / 10, points[points.length - 1].at - start);
    const line = document.createElementNS(SVG, 'polyline');
    line.setAttribute('class', className);
    line.setAttribute('points', points.map((p) =>
      ((p.at - start) / span * width).toFixed(1) + ',' + (height - 2 - pick(p) / max * (height - 4)).toFixed(1)).join(' '));
    return { line, peak };
  }

  function chart(points) {
    const width = 220, height = 44;
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'chart');
    svg.setAttribute('width', width);
    svg.setAttribute('height', height);
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    const due = polyline(points, (p) => p.due, width, height, 'due');
    const rate = polyline(points, (p) => p.rate, width, height, 'rate');
    svg.appendChild(due.line);
    svg.appendChild(rate.line);
    const label = document.createElementNS(SVG, 'text');
    label.setAttribute('x', 3);
    label.setAttribute('y', 10);
    label.setAttribute('class', 'peak');
    label.textContent = 'peak ' + due.peak + ' due, ' + rate.peak.toFixed(1) + '/s';
    svg.appendChild(label);
    return svg;
  }

  function renderListeners(overview, at) {
    const body = $('listeners').tBodies[0];
    body.replaceChildren();
    if (!overview.storeUp) {
      body.appendChild(row([element('td', 'The event store could not be read: ' + overview.storeError, 'error')]));
      return;
    }
    const perSecond = rates(overview.listeners, at);
    for (const listener of overview.listeners) {
      const rate = perSecond.get(listener.name) || 0;
      const points = remember(listener.name, at, listener.due, rate);
      const tr = row([element('td', listener.name, 'name'), num(listener.due, 'due'),
        num(listener.delayed, 'delayed'), num(listener.held, 'held'),
        num(seconds(listener.oldestDueAgeSeconds), 'age'), num(listener.deadLettered, 'dead'),
        num(rate.toFixed(1), 'rate'),
        (() => { const td = element('td'); td.appendChild(chart(points)); return td; })()]);
      tr.dataset.listener = listener.name;
      body.appendChild(tr);
    }
    if (!overview.listeners.length) body.appendChild(row(['No listener yet.']));
  }

  function renderChannels(overview) {
    const body = $('channels').tBodies[0];
    body.replaceChildren();
    $('channels-note').textContent = '';
    if (overview.channelsError) {
      body.appendChild(row([element('td', overview.channelsError, 'error')]));
      return;
    }
    for (const channel of overview.channels) {
      const tr = row([element('td', channel.name, 'name'),
        element('td', channel.listeners.length ? channel.listeners.join(', ') : '(no listener)')]);
      tr.dataset.channel = channel.name;
      body.appendChild(tr);
    }
    if (!overview.channels.length) body.appendChild(row(['No channel yet.']));
    if (overview.channelsTruncated) $('channels-note').textContent = 'Only the first subscriptions are listed.';
  }

  function renderRelay(overview) {
    const list = $('relay');
    list.replaceChildren();
    const relay = overview.relay || {};
    const items = [['Lag', seconds(relay.lagSeconds)], ['Waiting for relay', relay.waiting ?? '-'],
      ['Relay passes', relay.passes ?? '-'], ['Events relayed', relay.events ?? '-']];
    for (const [name, value] of items) {
      list.appendChild(element('dt', name));
      list.appendChild(element('dd', value));
    }
  }

  function renderHealth(overview) {
    const body = $('health').tBodies[0];
    body.replaceChildren();
    const checks = (overview.health && overview.health.checks) || {};
    for (const [name, check] of Object.entries(checks)) {
      const detail = check.error ? check.error
        : ('seconds' in check ? seconds(check.seconds) : 'last pass ' + seconds(check.lastPassSecondsAgo) + ' ago');
      body.appendChild(row([element('td', name), element('td', check.ok ? 'ok' : 'failing', check.ok ? 'ok' : 'bad'),
        element('td', detail)]));
    }
  }

  function renderMethods(overview) {
    const body = $('methods').tBodies[0];
    body.replaceChildren();
    for (const call of overview.methods) {
      body.appendChild(row([element('td', call.method), element('td', call.encoding),
        num(call.requests), num(call.errors, call.errors ? 'bad' : '')]));
    }
  }

  function render(overview) {
    const at = Date.now();
    renderListeners(overview, at);
    renderChannels(overview);
    renderRelay(overview);
    renderHealth(overview);
    renderMethods(overview);
  }

  // --- actions ----------------------------------------------------------------

  function names(text) {
    return text.split(',').map((s) => s.trim()).filter((s) => s.length);
  }

  function actionBody(form) {
    const body = {};
    if (form.ChannelName) body.ChannelName = form.ChannelName.value;
    if (form.ListenerName) body.ListenerName = form.ListenerName.value;
    if (form.ChannelNames) body.ChannelNames = names(form.ChannelNames.value);
    if (form.Events) body.Events = form.Events.value.split('\n').filter((s) => s.length);
    if (form.DelayTime) body.DelayTime = parseInt(form.DelayTime.value || '0', 10);
    return body;
  }

  function showPeek(answer) {
    const table = $('peek');
    const body = table.tBodies[0];
    body.replaceChildren();
    for (const event of answer.events) {
      body.appendChild(row([element('td', event.ID), element('td', event.Channel), element('td', event.SentTime),
        num(event.DelayTime), element('td', event.Content + (event.ContentCut ? ' …' : ''), 'content')]));
    }
    table.hidden = false;
    return answer.events.length + ' due event(s) of ' + answer.listener +
      (answer.events.length >= answer.limit ? ' (the oldest ' + answer.limit + ')' : '') + ', none locked.';
  }

  async function act(event) {
    event.preventDefault();
    const form = event.target;
    const op = form.dataset.op;
    const result = $('action-result');
    result.className = '';
    result.textContent = 'Working…';
    try {
      const answer = await api(op, actionBody(form));
      if (op === 'peek') result.textContent = showPeek(answer);
      else if (op === 'redrive') result.textContent = 'Moved ' + answer.EventCount + ' event(s) back to ' + form.ListenerName.value + '.';
      else result.textContent = 'Done: ' + form.querySelector('h3').textContent + '.';
      if (op !== 'peek') refresh();
    } catch (e) {
      if (e.status === 401) { showSignIn(e.message); return; }
      result.className = 'error';
      result.textContent = e.message;
    }
  }

  async function start() {
    $('signin-form').addEventListener('submit', signIn);
    $('signout').addEventListener('click', signOut);
    for (const form of document.querySelectorAll('form[data-op]')) form.addEventListener('submit', act);
    try {
      showDashboard(await api('session'));
    } catch (e) {
      showSignIn(e.status === 401 ? '' : e.message);
    }
  }

  document.addEventListener('DOMContentLoaded', start);
})();
