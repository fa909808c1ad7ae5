// Entry: render the page and connect it to the service.
import { render } from 'preact';
import { start } from './store';
import { App } from './ui/App';
import './styles.css';

const root = document.getElementById('app');
if (root) {
  // The first requests go out before the first render, which they need not wait for.
  void start();
  render(<App />, root);
}
