import { createRoot } from 'react-dom/client';
import { App } from './App';
import { createBridge, setUnavailableText } from './api/bridge';
import { initialLocale, setCurrentLocale, t } from './i18n/i18n';
import './styles.css';

const locale = initialLocale();
setCurrentLocale(locale);
setUnavailableText((method) => t('Desktop interface {method} is unavailable', { method }));
const bridge = createBridge(window);

createRoot(document.getElementById('root')!).render(<App bridge={bridge} initialLocale={locale} />);
